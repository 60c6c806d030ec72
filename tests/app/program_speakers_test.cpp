// The program's care for the user's speakers, as a process on a private sound server (PulseAudio,
// and PipeWire's PulseAudio server): killed while the speakers are down, ended by each shutdown
// signal, the default sink changed while it runs. Only in an isolated network namespace (the
// program binds its HTTP port); the server and the state directory are the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        // A host name of the test's own (its server and program inherit it), so that a test can
        // rename the host while they run without touching the machine's.
        ownHostName = ::unshare(CLONE_NEWUTS) == 0;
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

    // Whether something listens on the HTTP port (in this network namespace).
    static bool Listening() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8989);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        return connected;
    }

    // How often `words` is in the program's log from `from` on.
    std::size_t Said(const std::string& words, std::size_t from = 0) {
        const std::string text = ReadFile(log);
        std::size_t n = 0;
        for (std::size_t at = text.find(words, from); at != std::string::npos; at = text.find(words, at + 1)) {
            ++n;
        }
        return n;
    }

    // Whether the claim of process `pid` is on the server.
    static bool ClaimOnTheServer(pid_t pid) {
        return Pactl("list clients").find("sonvelle.speakers = \"" + std::to_string(pid) + " ") != std::string::npos;
    }

    SoundServer server;
    std::string record;
    std::string log;
    std::vector<pid_t> running;
    bool ownHostName = false;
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

// Records left for two sinks that are gone (a Bluetooth speaker, a USB headset): neither stops a
// run, both are kept, and each sink, back in turn, gets the user's level at the next start.
TEST_P(ProgramSpeakersTest, RecordsOfTwoAbsentSinksAreEachRestoredWhenTheirSinkIsBack) {
    const std::string dir = fs::path(record).parent_path();
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    std::string machine;
    std::getline(std::ifstream("/etc/machine-id"), machine);
    auto recordOf = [&](const std::string& sink) {
        return "sonvelle-speakers 1\nsink=" + sink + "\nvolume=39322 39322\ndefault=" + sink + "\nmachine=" + machine +
               "\nleft=0 0\n";
    };
    // One was kept aside by an earlier version (its single slot); the other is the current record.
    std::ofstream(dir + "/speakers.absent") << recordOf("bt_speaker_gone");
    std::ofstream(record) << recordOf("usb_headset_gone");
    const pid_t first = Start();
    ASSERT_NO_FATAL_FAILURE(EndAndExpectSpeakersRestored(first, SIGTERM));
    EXPECT_TRUE(fs::exists(dir + "/speakers.absent"));
    EXPECT_TRUE(fs::exists(dir + "/speakers.absent.usb_headset_gone"));
    EXPECT_GE(Said("absent"), 1u);
    for (const std::string sink : {"usb_headset_gone", "bt_speaker_gone"}) {
        SCOPED_TRACE(sink);
        // Back, at the level the program left.
        Pactl("load-module module-null-sink sink_name=" + sink);
        ASSERT_TRUE(WaitFor([&] { return !SinkVolumes(sink).empty(); }, 15));
        Pactl("set-sink-volume " + sink + " 0");
        const pid_t next = Start();
        ASSERT_NO_FATAL_FAILURE(EndAndExpectSpeakersRestored(next, SIGTERM));
        EXPECT_EQ(SinkVolumes(sink), (std::vector<long>{39322, 39322})) << "the user's 60 %";
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().rfind("speakers.absent", 0), std::string::npos) << entry.path();
    }
}

// The host is renamed while the program runs (a DHCP-given name, hostnamectl): its end puts the
// user's volume back all the same, and the next run turns the speakers down again.
TEST_P(ProgramSpeakersTest, HostRenamedMidRunChangesNothingForTheSpeakers) {
    if (!ownHostName) {
        GTEST_SKIP() << "no host name of its own (unshare(CLONE_NEWUTS) needs root)";
    }
    constexpr long kEighty = 52429;
    Pactl("set-sink-volume ci_sink " + std::to_string(kEighty));
    const pid_t first = Start();
    ASSERT_TRUE(SpeakersDown());
    const std::string renamed = "renamed-" + std::to_string(::getpid());
    ASSERT_EQ(::sethostname(renamed.c_str(), renamed.size()), 0);
    ASSERT_NE(Pactl("info").find(renamed), std::string::npos) << "the server tells the new name";
    ASSERT_NO_FATAL_FAILURE(EndCleanly(first, SIGTERM));
    EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{kEighty, kEighty}));
    EXPECT_FALSE(fs::exists(record));
    const std::size_t logBefore = ReadFile(log).size();
    const pid_t next = Start();
    ASSERT_TRUE(SpeakersDown()) << "the next run turns the speakers down again";
    ASSERT_NO_FATAL_FAILURE(EndCleanly(next, SIGTERM));
    EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{kEighty, kEighty}));
    EXPECT_EQ(Said("another sound server", logBefore), 0u);
}

// The program is quit or killed and started again at once (the usual way to "fix" anything), or
// finds the HTTP port held by another program: the new copy turns the speakers down, listens on
// the port as soon as it is free, and ends at the user's volume.
TEST_P(ProgramSpeakersTest, StartedAgainAtOnceTheNewCopyRunsAsAnyOther) {
    struct Case {
        const char* name;
        int ending;           // how the running copy ends
        int gapMs;            // then the new copy starts
        bool portHeldMeanwhile;  // by another program, for a while after the new copy's start
    };
    const Case cases[] = {
        {"quit, started again 0.5 s later", SIGTERM, 500, false},
        {"killed, started again at once (its guardian repairing)", SIGKILL, 0, false},
        {"the port held by another program at the start", SIGTERM, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t old = Start();
        ASSERT_TRUE(SpeakersDown());
        ASSERT_TRUE(WaitFor([] { return Listening(); }, 30));
        const auto signalled = std::chrono::steady_clock::now();
        ::kill(old, c.ending);
        int holder = -1;
        if (c.portHeldMeanwhile) {
            ASSERT_NE(AwaitEnd(old, 10), -1);
            holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int reuse = 1;  // past the old copy's closed connections; a listener still excludes others
            ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(8989);
            ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0) << std::strerror(errno);
            ASSERT_EQ(::listen(holder, 4), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
        const std::size_t logBefore = ReadFile(log).size();
        const pid_t next = Start();
        if (!c.portHeldMeanwhile) {
            const int status = AwaitEnd(old, 10);
            ASSERT_NE(status, -1);
            if (c.ending == SIGTERM) {
                EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2)) << "the quit";
            }
        }
        ASSERT_TRUE(WaitFor([&] { return Said("turned the speakers", logBefore) == 1; }, 30));
        EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{0, 0}));
        EXPECT_EQ(Said("another instance", logBefore) + Said("another copy", logBefore), 0u);
        if (c.portHeldMeanwhile) {
            ASSERT_TRUE(WaitFor([&] { return Said("cannot listen on port 8989", logBefore) == 1; }, 30));
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ::close(holder);
            const auto freed = std::chrono::steady_clock::now();
            ASSERT_TRUE(WaitFor([&] { return Said("listens on port 8989 now", logBefore) == 1; }, 10));
            EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::milliseconds(2500));
            EXPECT_EQ(Said("cannot listen on port 8989", logBefore), 1u) << "one line, not one per try";
        }
        ASSERT_TRUE(WaitFor([] { return Listening(); }, 10)) << "the new copy listens on the port";
        ASSERT_NO_FATAL_FAILURE(EndCleanly(next, SIGTERM));
        ExpectSpeakersAsTheUserHadThem();
    }
}

// The sound server restarts between the starts of two copies with state directories of their own,
// and comes back with the speakers at the level the first one left (as a desktop's server restores
// its sinks' levels): the first copy's claim is made again as soon as the server is back, so the
// second leaves the speakers to it. Ended in either order, the speakers are at the user's volume.
TEST_P(ProgramSpeakersTest, ServerRestartBetweenTwoCopiesKeepsTheFirstOneTheOwner) {
    const std::string otherState = fs::path(record).parent_path().parent_path() / "other-state";
    for (bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
        Pactl("set-sink-volume ci_sink " + std::to_string(kUserVolume));
        const pid_t first = Start();
        ASSERT_TRUE(SpeakersDown());
        ASSERT_EQ(server.Restart(), SoundServer::Outcome::Started);
        Pactl("set-sink-volume ci_sink 0");
        ASSERT_TRUE(WaitFor([&] { return ClaimOnTheServer(first); }, 15)) << Pactl("list clients");
        const std::size_t logBefore = ReadFile(log).size();
        const pid_t second = Start("", false, otherState);
        ASSERT_TRUE(WaitFor([&] { return Said("another copy", logBefore) == 1; }, 60));
        ASSERT_NO_FATAL_FAILURE(EndCleanly(firstEndsFirst ? first : second, SIGTERM));
        ASSERT_NO_FATAL_FAILURE(EndCleanly(firstEndsFirst ? second : first, SIGTERM));
        ExpectSpeakersAsTheUserHadThem();
        EXPECT_FALSE(fs::exists(otherState + "/sonvelle/speakers"));
    }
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
