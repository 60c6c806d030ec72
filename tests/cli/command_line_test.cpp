// The program's command line: --help, --version, a wrong command line and a bad config file are
// answered with the right output and exit code, and the program starts nothing for them: it opens
// no network socket (a preloaded library logs every socket and connect) and never reaches the sound
// server (PULSE_SERVER names a socket this test listens on, which must see no connection). Its config
// file is the test's own. Runs only with loopback alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sonvelle_version.h"
#include "tests/support/only_loopback.h"
#include "tests/support/read_file.h"

extern char** environ;

namespace {

using test_support::OnlyLoopback;
using test_support::ReadFile;

struct Outcome {
    int exitCode = -1;  // -1: ended by a signal or still running after the limit
    std::string out;
    std::string err;
    std::string sockets;        // the socket log
    bool soundServerReached = false;
};

// One run of the program in a scratch directory with no display, a sound server address that only
// this test listens on, and the socket logger preloaded.
class ProgramRun {
public:
    ProgramRun() {
        char pattern[] = "/tmp/sonvelle-cli-test-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    ~ProgramRun() { std::filesystem::remove_all(dir_); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // `config`: the text of the default config file, if any.
    Outcome Run(const std::vector<std::string>& arguments, const char* config = nullptr) {
        Outcome outcome;
        if (config != nullptr) {
            std::filesystem::create_directories(dir_ + "/config/sonvelle");
            std::ofstream(dir_ + "/config/sonvelle/sonvelle.conf") << config;
        }
        const std::string pulseSocket = dir_ + "/pulse";
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", pulseSocket.c_str());
        EXPECT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 4), 0);

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool keep = true;
            for (const char* drop :
                 {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=",
                  "PULSE_SERVER=", "DBUS_SESSION_BUS_ADDRESS=", "LD_PRELOAD=", "ASAN_OPTIONS="}) {
                keep = keep && entry.rfind(drop, 0) != 0;
            }
            if (keep) {
                env.push_back(entry);
            }
        }
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The preloaded logger comes before the ASan runtime in the load order.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        env.push_back("XDG_RUNTIME_DIR=" + dir_);
        env.push_back("XDG_CONFIG_HOME=" + dir_ + "/config");
        env.push_back("PULSE_SERVER=unix:" + pulseSocket);
        env.push_back(std::string("LD_PRELOAD=") + SONVELLE_SOCKET_WATCH);
        env.push_back("SONVELLE_SOCKET_LOG=" + dir_ + "/sockets");
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        std::string program = SONVELLE_PROGRAM;
        std::vector<std::string> args = {program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned == 0) {
            outcome.exitCode = WaitExitCode(pid);
        }
        outcome.out = ReadFile(dir_ + "/out");
        outcome.err = ReadFile(dir_ + "/err");
        outcome.sockets = ReadFile(dir_ + "/sockets");
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        outcome.soundServerReached = accepted >= 0;
        if (accepted >= 0) {
            close(accepted);
        }
        close(listener);
        unlink(pulseSocket.c_str());
        return outcome;
    }

private:
    // The exit code, or -1 when the program was ended by a signal or had to be killed: a program
    // that answers its command line ends within moments, a started one keeps running.
    static int WaitExitCode(pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program kept running";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string dir_;
};

// Network sockets in the log: AF_INET (2) or AF_INET6 (10).
bool OpenedNetworkSocket(const std::string& log) {
    std::istringstream lines(log);
    std::string verb;
    int domain = 0;
    std::string rest;
    while (lines >> verb >> domain && std::getline(lines, rest)) {
        if (domain == AF_INET || domain == AF_INET6) {
            return true;
        }
    }
    return false;
}

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::vector<std::string> inOut;  // each must appear on stdout
    std::vector<std::string> inErr;  // each must appear on stderr
    const char* config = nullptr;    // the default config file's text, if any
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, AnswersWithoutStartingAnything) {
    if (!OnlyLoopback()) {
        GTEST_SKIP() << "runs only in an isolated network namespace (scripts/ctest-isolated.sh)";
    }
    const Case& c = GetParam();
    ProgramRun run;
    const Outcome outcome = run.Run(c.arguments, c.config);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << "stdout:\n" << outcome.out << "stderr:\n" << outcome.err;
    for (const std::string& text : c.inOut) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << "no '" << text << "' on stdout:\n" << outcome.out;
    }
    for (const std::string& text : c.inErr) {
        EXPECT_NE(outcome.err.find(text), std::string::npos) << "no '" << text << "' on stderr:\n" << outcome.err;
    }
    if (c.inOut.empty()) {
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(OpenedNetworkSocket(outcome.sockets)) << outcome.sockets;
    EXPECT_FALSE(outcome.soundServerReached) << "the program connected to the sound server";
}

const std::string kVersionLine = "sonvelle " SONVELLE_VERSION "\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, CommandLineTest,
    ::testing::Values(
        Case{"Help", {"--help"}, 0, {"Usage:", "port 8989", "--version", "--help"}, {}},
        Case{"ShortHelp", {"-h"}, 0, {"Usage:", "--version"}, {}},
        Case{"Version", {"--version"}, 0, {kVersionLine}, {}},
        // Qt's own options are taken by Qt before the program reads the rest.
        Case{"VersionAfterQtOption", {"-platform", "offscreen", "--version"}, 0, {kVersionLine}, {}},
        Case{"UnknownOption", {"--bogus"}, 2, {}, {"bogus", "Usage:"}},
        Case{"UnknownOptionBesideHelp", {"--help", "--bogus"}, 2, {}, {"bogus", "Usage:"}},
        Case{"StrayArgument", {"renderer"}, 2, {}, {"renderer", "Usage:"}},
        Case{"BadFormat",
             {"--format", "mp3"},
             2,
             {},
             {"sonvelle: --format 'mp3' is not one of wav, flac, l16\n"}},
        Case{"HeadlessBadRate", {"--headless", "--rate", "8000"}, 2, {}, {"--rate '8000'"}},
        Case{"MissingConfigFile",
             {"--config", "/nonexistent/sonvelle.conf"},
             2,
             {},
             {"sonvelle: /nonexistent/sonvelle.conf: no such file\n"}},
        Case{"BadConfigLine",
             {},
             2,
             {},
             {"/config/sonvelle/sonvelle.conf:3: unknown key 'volume'"},
             "renderer = Den\n\nvolume = 3\n"},
        Case{"HeadlessBadConfigLine",
             {"--headless"},
             2,
             {},
             {"sonvelle.conf:1: format 'ogg' is not one of"},
             "format = ogg\n"},
        Case{"ListBadConfigLine", {"--list"}, 2, {}, {"sonvelle.conf:2: delay belongs in"}, "\ndelay = 5\n"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The log itself works: a run that sets up the network would be seen.
TEST(SocketWatchTest, LogsTheSocketsOfAProgram) {
    char dir[] = "/tmp/sonvelle-cli-watch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/sockets";
    const std::string command = std::string("LD_PRELOAD=") + SONVELLE_SOCKET_WATCH + " SONVELLE_SOCKET_LOG=" + log +
                                " ASAN_OPTIONS=verify_asan_link_order=0 " +
                                "bash -c 'exec 3<>/dev/tcp/127.0.0.1/9 || true' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(OpenedNetworkSocket(ReadFile(log))) << ReadFile(log);
    std::filesystem::remove_all(dir);
}

}  // namespace
