// The program as a process: started without any display, ended by SIGTERM, SIGINT, SIGHUP or SIGQUIT
// (once, or twice in a row) the way closing its dialog ends it, with exit code 0. It runs with a
// sound server address that does not exist and state and config directories of its own, so the
// speakers and the home of the machine are never touched, and only in an isolated network namespace.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/only_loopback.h"

extern char** environ;

namespace {

using test_support::OnlyLoopback;

// Waits up to `limit` for the child; its wait status, or -1 when it is still running.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Reaps what the program left behind it (its speaker guardian outlives it for a moment and may
// still touch the runtime directory); false when something still runs after `limit`. Needs this
// process to be a subreaper, so that orphans of the program come here.
bool ReapOrphans(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t reaped = waitpid(-1, &status, WNOHANG);
        if (reaped == -1) {
            return true;  // no child left
        }
        if (reaped == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return false;
}

struct Ending {
    const char* name;
    int signal;
    bool twice;  // a second signal right after the first, during the orderly stop
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

// True once the program has blocked `signal` (it then answers it through its event loop); a signal
// sent before that would end it the default way.
bool Blocks(pid_t pid, int signal) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) {
        return false;
    }
    unsigned long long mask = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "SigBlk: %llx", &mask) == 1) {
            break;
        }
    }
    std::fclose(status);
    return (mask >> (signal - 1)) & 1;
}

class ProgramTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ProgramTest, SignalEndsTheProgramInOrderWithExitCodeZero) {
    if (!OnlyLoopback()) {
        GTEST_SKIP() << "runs only in an isolated network namespace (scripts/ctest-isolated.sh)";
    }
    char runtimeDir[] = "/tmp/sonvelle-program-test-XXXXXX";
    ASSERT_NE(mkdtemp(runtimeDir), nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=",
                                 "XDG_CONFIG_HOME=", "PULSE_SERVER="}) {
            if (entry.rfind(drop, 0) == 0) {
                goto skip;
            }
        }
        env.push_back(entry);
    skip:;
    }
    env.push_back(std::string("XDG_RUNTIME_DIR=") + runtimeDir);
    env.push_back(std::string("XDG_STATE_HOME=") + runtimeDir + "/state");
    env.push_back(std::string("XDG_CONFIG_HOME=") + runtimeDir + "/config");
    env.push_back("PULSE_SERVER=unix:/nonexistent/sonvelle-test");
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = SONVELLE_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    // The program's guardian, in a session of its own, is re-parented here when the program ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // Let it come up; a program that ends on its own has failed.
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(2)), -1) << "the program ended by itself";
    for (int i = 0; i < 3000 && !Blocks(pid, GetParam().signal); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    if (GetParam().twice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, GetParam().signal);
    }
    int status = WaitFor(pid, std::chrono::seconds(90));
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the program did not end after the signal";
    }
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ReapOrphans(std::chrono::seconds(30))) << "a process the program started outlived it by 30 s";
    std::filesystem::remove_all(runtimeDir);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramTest,
                         ::testing::Values(Ending{"SIGTERM", SIGTERM, false}, Ending{"SIGINT", SIGINT, false},
                                           Ending{"SIGHUP", SIGHUP, false}, Ending{"SIGQUIT", SIGQUIT, false},
                                           Ending{"SIGTERMTwice", SIGTERM, true},
                                           Ending{"SIGINTTwice", SIGINT, true}),
                         [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

}  // namespace
