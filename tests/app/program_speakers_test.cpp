// The program's care for the user's speakers, as a process on a private sound server (PulseAudio,
// and PipeWire's PulseAudio server): killed while the speakers are down, ended by each shutdown
// signal, the default sink changed while it runs. Only in an isolated network namespace (the
// program binds its HTTP port); the server and the state directory are the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture/real_server_fixture.h"
#include "tests/capture/sound_server.h"
#include "tests/support/wait_for.h"
#include "tests/support/only_loopback.h"
#include "tests/support/read_file.h"

extern char** environ;

namespace {

using test_support::OnlyLoopback;
using test_support::ReadFile;

using test_audio::Pactl;
using test_audio::SinkVolumes;
using test_audio::SoundServer;
using test_audio::StartServerOrSkip;
using test_audio::Trim;
using test_support::WaitFor;
namespace fs = std::filesystem;

constexpr long kUserVolume = 47841;  // 73 %: on no step scale, so only an exact restore gives it back

class ProgramSpeakersTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
#ifdef SONVELLE_SKIP_PROGRAM_RUNS
        GTEST_SKIP() << SONVELLE_SKIP_PROGRAM_RUNS << ": the program's runs belong to the other builds";
#endif
        if (!OnlyLoopback()) {
            GTEST_SKIP() << "runs only in an isolated network namespace (scripts/ctest-isolated.sh)";
        }
        StartServerOrSkip(server, GetParam(), 2);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Pactl("set-sink-volume ci_sink " + std::to_string(kUserVolume));
        ASSERT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{kUserVolume, kUserVolume}));
        const char* state = std::getenv("XDG_STATE_HOME");
        ASSERT_NE(state, nullptr);
        record = std::string(state) + "/sonvelle/speakers";
        log = std::string(state) + "/program.log";
    }

    void TearDown() override {
        for (pid_t pid : running) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (HasFailure() && !log.empty()) {
            std::fprintf(stderr, "program's stderr:\n%s\n", ReadFile(log).c_str());
        }
        server.Stop();
    }

    // Starts the program on this test's server, its stderr into the log: offscreen, or on the X
    // display `display`; `preloadExitHook`: SIGUSR1 ends it through _exit; `stateHome`: its
    // XDG_STATE_HOME instead of the test's.
    pid_t Start(const std::string& display = "", bool preloadExitHook = false, const std::string& stateHome = "") {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
                entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                (stateHome.empty() || entry.rfind("XDG_STATE_HOME=", 0) != 0)) {
                env.push_back(entry);
            }
        }
        env.push_back(display.empty() ? "QT_QPA_PLATFORM=offscreen" : "DISPLAY=" + display);
        if (!display.empty() || preloadExitHook) {
            // Losing its display ends the program through exit() with everything still allocated:
            // the leak check of a sanitizer build would only list that.
            const char* asan = std::getenv("ASAN_OPTIONS");
            for (auto it = env.begin(); it != env.end(); ++it) {
                if (it->rfind("ASAN_OPTIONS=", 0) == 0) {
                    env.erase(it);
                    break;
                }
            }
            // (The preloaded hook comes before a sanitizer's runtime, which is fine for it.)
            env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          "detect_leaks=0:verify_asan_link_order=0");
        }
        if (!stateHome.empty()) {
            env.push_back("XDG_STATE_HOME=" + stateHome);
        }
        if (preloadExitHook) {
            env.push_back(std::string("LD_PRELOAD=") + SONVELLE_EXIT_ON_SIGNAL);
        }
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string program = SONVELLE_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        if (rc == 0) {
            running.push_back(pid);
        }
        return rc == 0 ? pid : -1;
    }

    // The speakers are down and the record holds the level left on them (the program is past its
    // start). The record is written before the turn-down and again with that level after it: a
    // program killed in between leaves a record without it, which the next start applies whatever
    // the user set since.
    bool SpeakersDown() {
        return WaitFor(
            [&] {
                return ReadFile(record).find("\nleft=") != std::string::npos &&
                       SinkVolumes("ci_sink") == std::vector<long>{0, 0};
            },
            60);
    }

    // Waits up to `seconds` for the program to end; the wait status, or -1 while it still runs.
    int AwaitEnd(pid_t pid, int seconds) {
        int status = -1;
        const bool ended = WaitFor(
            [&] {
                int s = 0;
                if (::waitpid(pid, &s, WNOHANG) == pid) {
                    status = s;
                    return true;
                }
                return false;
            },
            seconds);
        if (ended) {
            running.erase(std::find(running.begin(), running.end(), pid));
        }
        return ended ? status : -1;
    }

    // Sends `signal` and waits for the end; the wait status, or -1.
    int End(pid_t pid, int signal) {
        ::kill(pid, signal);
        return AwaitEnd(pid, 90);
    }

    // The program's guardian (its only child), or 0.
    static pid_t GuardianOf(pid_t program) {
        const std::string path = "/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/children";
        std::istringstream children(ReadFile(path));
        pid_t child = 0;
        return (children >> child) ? child : 0;
    }

    bool SpeakersAsTheUserHadThem() {
        return SinkVolumes("ci_sink") == std::vector<long>{kUserVolume, kUserVolume} &&
               Trim(Pactl("get-default-sink")) == "ci_sink" &&
               Pactl("list short sinks").find("sonvelle") == std::string::npos && !fs::exists(record);
    }

    void ExpectSpeakersAsTheUserHadThem() {
        EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{kUserVolume, kUserVolume}));
        EXPECT_EQ(Trim(Pactl("get-default-sink")), "ci_sink");
        EXPECT_EQ(Pactl("list short sinks").find("sonvelle"), std::string::npos) << Pactl("list short sinks");
        EXPECT_FALSE(fs::exists(record));
    }

    // Sends `signal` and expects the program to exit with status 0.
    void EndCleanly(pid_t pid, int signal) {
        const int status = End(pid, signal);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // Once the speakers are down, ends the run with `signal`: a clean exit, and the speakers as the
    // user had them.
    void EndAndExpectSpeakersRestored(pid_t pid, int signal) {
        ASSERT_TRUE(SpeakersDown());
        ASSERT_NO_FATAL_FAILURE(EndCleanly(pid, signal));
        ExpectSpeakersAsTheUserHadThem();
    }

    SoundServer server;
    std::string record;
    std::string log;
    std::vector<pid_t> running;
};

// However the program ends without restoring the speakers (killed, crashed, or by _exit as when its
// Wayland display goes away), its guardian puts the user's sound back by itself, no new start needed.
TEST_P(ProgramSpeakersTest, EndedWithoutRestoringTheGuardianGetsTheSoundBackByItself) {
    const rlimit noCore{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);  // the crash leaves no core file behind
    struct Way {
        const char* name;
        int signal;
        bool exitHook;
    };
    const Way ways[] = {
        {"SIGKILL", SIGKILL, false},
        {"crash (SIGABRT)", SIGABRT, false},
        {"_exit", SIGUSR1, true},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const pid_t pid = Start("", way.exitHook);
        ASSERT_TRUE(SpeakersDown());
        const pid_t guardian = GuardianOf(pid);
        ASSERT_NE(guardian, 0) << "no guardian process";
        const auto ended = std::chrono::steady_clock::now();
        const int status = End(pid, way.signal);
        if (way.exitHook) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.signal) << status;
        }
        ASSERT_TRUE(WaitFor([&] { return SpeakersAsTheUserHadThem(); }, 20));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        std::printf("%s: the sound was back %.2f s after the end\n", way.name, seconds);
        ExpectSpeakersAsTheUserHadThem();
        EXPECT_TRUE(WaitFor([&] { return ::kill(guardian, 0) != 0; }, 10)) << "the guardian outlives its work";
    }
}

// With the guardian gone too (killed along with the program), the next start is the fallback: it
// restores the user's volume, or, when the user set the speakers since, leaves the user's level.
TEST_P(ProgramSpeakersTest, KilledWithItsGuardianTheNextRunEndsAtTheUsersVolume) {
    struct Case {
        const char* name;
        long setByUser;  // 0: the user does nothing
        const char* said;
    };
    const Case cases[] = {
        {"left as it was", 0, "earlier run"},
        {"user sets 30 %", 19661, "were set since"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pactl("set-sink-volume ci_sink " + std::to_string(kUserVolume));
        const pid_t first = Start();
        ASSERT_TRUE(SpeakersDown());
        const pid_t guardian = GuardianOf(first);
        ASSERT_NE(guardian, 0);
        ASSERT_EQ(::kill(guardian, SIGKILL), 0);
        ASSERT_EQ(End(first, SIGKILL), SIGKILL) << "a raw status: killed by SIGKILL";
        ASSERT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{0, 0}));
        const long users = c.setByUser != 0 ? c.setByUser : kUserVolume;
        if (c.setByUser != 0) {
            Pactl("set-sink-volume ci_sink " + std::to_string(c.setByUser));
        }

        const std::size_t logBefore = ReadFile(log).size();
        const pid_t second = Start();
        // It repairs first, then turns the speakers down again for its own run.
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(c.said, logBefore) != std::string::npos; }, 60));
        ASSERT_TRUE(SpeakersDown());
        ASSERT_NO_FATAL_FAILURE(EndCleanly(second, SIGTERM));
        EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{users, users}));
        EXPECT_EQ(Trim(Pactl("get-default-sink")), "ci_sink");
        EXPECT_EQ(Pactl("list short sinks").find("sonvelle"), std::string::npos) << Pactl("list short sinks");
        EXPECT_FALSE(fs::exists(record));
    }
}

// Two copies with state directories of their own on one server: the second finds the first's claim
// on the server and leaves the speakers alone; ended in either order, the speakers are the user's.
TEST_P(ProgramSpeakersTest, SecondCopyWithAnotherStateDirectoryLeavesTheSpeakersToTheFirst) {
    const std::string otherState = fs::path(record).parent_path().parent_path() / "other-state";
    for (bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
        const std::size_t logBefore = ReadFile(log).size();
        const pid_t first = Start();
        ASSERT_TRUE(SpeakersDown());
        const pid_t second = Start("", false, otherState);
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("another copy", logBefore) != std::string::npos; }, 60));
        ASSERT_NO_FATAL_FAILURE(EndCleanly(firstEndsFirst ? first : second, SIGTERM));
        ASSERT_NO_FATAL_FAILURE(EndCleanly(firstEndsFirst ? second : first, SIGTERM));
        ExpectSpeakersAsTheUserHadThem();
        EXPECT_FALSE(fs::exists(otherState + "/sonvelle/speakers"));
    }
}

// A record left for a sink that is gone (a profile switch, a device unplugged) does not stop this
// run: the present speakers are turned down and put back, and the record is kept for its sink.
TEST_P(ProgramSpeakersTest, RecordOfAGoneSinkDoesNotBlockThePresentSpeakers) {
    fs::create_directories(fs::path(record).parent_path());
    std::ofstream(record) << "sonvelle-speakers 1\nsink=usb_headset_gone\nvolume=30000 30000\ndefault=usb_headset_gone\n";
    const pid_t pid = Start();
    ASSERT_NO_FATAL_FAILURE(EndAndExpectSpeakersRestored(pid, SIGTERM));
    EXPECT_NE(ReadFile(fs::path(record).string() + ".absent").find("usb_headset_gone"), std::string::npos);
    EXPECT_NE(ReadFile(log).find("absent"), std::string::npos);
}

TEST_P(ProgramSpeakersTest, HangupAndQuitEndTheRunWithTheSpeakersRestored) {
    for (int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGQUIT");
        const pid_t pid = Start();
        ASSERT_NO_FATAL_FAILURE(EndAndExpectSpeakersRestored(pid, signal));
    }
}

// The user makes a second sink (at 40 %) the default while the program runs: at the end the
// speakers that were turned down get their volume back and the second sink keeps its own.
TEST_P(ProgramSpeakersTest, DefaultChangedDuringTheRunRestoresTheTurnedDownSink) {
    Pactl("load-module module-null-sink sink_name=second_sink");
    ASSERT_TRUE(WaitFor([] { return !SinkVolumes("second_sink").empty(); }, 15));
    Pactl("set-sink-volume second_sink 26214");  // 40 %
    const pid_t pid = Start();
    ASSERT_TRUE(SpeakersDown());
    Pactl("set-default-sink second_sink");
    ASSERT_NO_FATAL_FAILURE(EndCleanly(pid, SIGTERM));
    EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{kUserVolume, kUserVolume}));
    EXPECT_EQ(SinkVolumes("second_sink"), (std::vector<long>{26214, 26214}));
    EXPECT_EQ(Trim(Pactl("get-default-sink")), "second_sink") << "the user's choice stands";
    EXPECT_FALSE(fs::exists(record));
}

// The display connection is lost (the user logs out, the X server dies): the program ends, and
// the speakers are back before it has.
TEST_P(ProgramSpeakersTest, DisplayLostRestoresTheSpeakersBeforeTheEnd) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) {
        GTEST_SKIP() << "Xvfb is not installed";
    }
    const std::string display = ":" + std::to_string(300 + ::getpid() % 300);
    pid_t xvfb = 0;
    std::string xvfbPath = "/usr/bin/Xvfb";
    std::string displayArg = display;
    std::string nolisten = "-nolisten";
    std::string tcp = "tcp";
    char* xArgv[] = {xvfbPath.data(), displayArg.data(), nolisten.data(), tcp.data(), nullptr};
    ASSERT_EQ(posix_spawn(&xvfb, xvfbPath.c_str(), nullptr, nullptr, xArgv, environ), 0);
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(socket); }, 30)) << "Xvfb did not come up";

    const pid_t pid = Start(display);
    const bool down = SpeakersDown();
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    ASSERT_TRUE(down);
    const int status = AwaitEnd(pid, 60);
    ASSERT_NE(status, -1) << "the program did not end when its display went away";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ExpectSpeakersAsTheUserHadThem();
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramSpeakersTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

}  // namespace
