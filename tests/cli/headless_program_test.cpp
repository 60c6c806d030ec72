// The program as a process without any display (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM),
// against fake renderers in a private network: --list lists them (or says none answered) and starts
// nothing else; a renderer name that matches two renderers ends a --headless run with exit code 2
// and no action sent; and a --headless run on a private sound server streams to the renderer it was
// told of while another answers first, with no Qt platform plugin loaded, tells its own service
// manager socket READY=1 only once port 8989 accepts and a status naming the renderer, and on
// SIGTERM stops the renderer and restores the speakers within 3 s. Only in an isolated network
// namespace (scripts/ctest-isolated.sh).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "multi_connection_renderer.h"
#include "tests/capture/real_server_fixture.h"
#include "tests/capture/sound_server.h"
#include "tests/support/only_loopback.h"
#include "tests/support/read_file.h"
#include "tests/support/wait_for.h"
#include "upnpnet_fixture.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace upnpnet_test;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::ReadFile;
using test_support::WaitFor;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A service manager's notification socket: every datagram with the time it came; at READY=1 it
// tries port 8989 at once, as a client counting on the readiness would.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        if (m_ok) {
            m_thread = std::thread([this] { Read(); });
        }
    }
    ~NotifySocket() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
        unlink(m_path.c_str());
    }

    struct Message {
        std::string text;
        Clock::time_point at;
    };
    bool Ok() const { return m_ok; }
    std::vector<Message> Messages() const {
        std::lock_guard lock(m_lock);
        return m_messages;
    }
    std::optional<Clock::time_point> Received(const std::string& text) const {
        std::lock_guard lock(m_lock);
        for (const Message& m : m_messages) {
            if (m.text == text) {
                return m.at;
            }
        }
        return std::nullopt;
    }
    // Whether port 8989 accepted a connection the moment READY=1 came (nothing before it came).
    std::optional<bool> PortAtReady() const {
        std::lock_guard lock(m_lock);
        return m_portAtReady;
    }

private:
    static bool PortAccepts() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8989);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return accepted;
    }

    void Read() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                continue;
            }
            const std::string text(buffer, static_cast<std::size_t>(n));
            const auto at = Clock::now();
            std::optional<bool> port;
            if (text == "READY=1") {
                port = PortAccepts();
            }
            std::lock_guard lock(m_lock);
            m_messages.push_back({text, at});
            if (port && !m_portAtReady) {
                m_portAtReady = port;
            }
        }
    }

    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<Message> m_messages;
    std::optional<bool> m_portAtReady;
};

class HeadlessProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::OnlyLoopback()) {
            GTEST_SKIP() << "runs only in an isolated network namespace (scripts/ctest-isolated.sh)";
        }
        REQUIRE_NETWORK(net);
        char pattern[] = "/tmp/sonvelle-headless-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The program's guardian, in a session of its own, is re-parented here when the program ends.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (HasFailure() && !dir.empty()) {
            std::fprintf(stderr, "program's stdout:\n%s\nprogram's stderr:\n%s\n",
                         ReadFile(dir + "/out").c_str(), ReadFile(dir + "/err").c_str());
        }
        server.Stop();
        // What the program and the server left (the guardian, the server's daemons) is reaped before
        // their directories go.
        WaitFor([] { return waitpid(-1, nullptr, WNOHANG) == -1; }, 30);
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }

    // Starts the program with `arguments`, no display, its own runtime, state and config homes and
    // dir/pulse as its sound server (unless a sound server set them), its output into dir/out and
    // dir/err.
    void Start(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnv = {}) {
        std::vector<std::string> env;
        std::vector<std::string> drop = {
            "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "NOTIFY_SOCKET="};
        if (!serverRunning) {
            for (const char* own :
                 {"XDG_RUNTIME_DIR=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "PULSE_SERVER="}) {
                drop.push_back(own);
            }
            env.push_back("XDG_RUNTIME_DIR=" + dir);
            env.push_back("XDG_STATE_HOME=" + dir + "/state");
            env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
            env.push_back("PULSE_SERVER=unix:" + dir + "/pulse");
        }
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (std::none_of(drop.begin(), drop.end(),
                             [&](const std::string& d) { return entry.rfind(d, 0) == 0; })) {
                env.push_back(entry);
            }
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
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
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
    }

    // The exit code once the program ended within `limit`; -1 when it did not end normally in time.
    int AwaitExit(std::chrono::seconds limit) {
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, Seconds(limit));
        if (!ended) {
            return -1;
        }
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    PrivateNetwork net;
    test_audio::SoundServer server;
    bool serverRunning = false;
    std::string dir;
    pid_t pid = 0;
};

int SoapRequests(const MultiConnectionRenderer& renderer) {
    int count = 0;
    for (const char* service : {"AVTransport", "RenderingControl", "ConnectionManager"}) {
        count += renderer.CountRequests("POST", std::string("/") + service + "/control");
    }
    return count;
}

// One line per renderer, in any order; a renderer without a UDN shows "-".
TEST_F(HeadlessProgramTest, ListPrintsEachRendererFoundAndStartsNothingElse) {
    FakeRenderer kitchen(At("127.0.0.2", StandardRenderer("Kitchen", "uuid:kitchen")));
    FakeDevice noUdn = StandardRenderer("Den", "");
    noUdn.udn.reset();
    FakeRenderer den(At("127.0.0.3", noUdn));
    START_FAKE(kitchen);
    START_FAKE(den);
    // A sound server address that only this test listens on: it must see no connection.
    const int pulse = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir + "/pulse").c_str());
    ASSERT_EQ(bind(pulse, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(pulse, 4), 0);
    Start({"--list"});
    ASSERT_EQ(AwaitExit(60s), 0);
    const int accepted = accept4(pulse, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(accepted, 0) << "--list reached the sound server";
    if (accepted >= 0) {
        close(accepted);
    }
    close(pulse);
    std::vector<std::string> lines;
    std::istringstream out(ReadFile(dir + "/out"));
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Den\t-\t127.0.0.3", "Kitchen\tuuid:kitchen\t127.0.0.2"}));
    EXPECT_EQ(ReadFile(dir + "/err"), "");
}

TEST_F(HeadlessProgramTest, ListWithNoRendererSaysSoAndExitsOne) {
    Start({"--list"});
    ASSERT_EQ(AwaitExit(60s), 1);
    EXPECT_EQ(ReadFile(dir + "/out"), "");
    EXPECT_NE(ReadFile(dir + "/err").find("sonvelle: no renderer answered the search"), std::string::npos);
}

// Two units of one name: the name matches both exactly, so the first search fails the selection.
TEST_F(HeadlessProgramTest, AmbiguousNameEndsTheRunWithExitTwoAndNoAction) {
    RendererHabits left;
    left.udn = "uuid:kitchen-left";
    RendererHabits right;
    right.udn = "uuid:kitchen-right";
    MultiConnectionRenderer kitchenLeft("127.0.0.2", "Kitchen", false, {}, 0, left);
    MultiConnectionRenderer kitchenRight("127.0.0.3", "Kitchen", false, {}, 0, right);
    START_FAKE(kitchenLeft);
    START_FAKE(kitchenRight);
    Start({"--headless", "--renderer", "kitchen"});
    ASSERT_EQ(AwaitExit(60s), 2);
    const std::string err = ReadFile(dir + "/err");
    for (const char* candidate :
         {"Kitchen (uuid:kitchen-left, 127.0.0.2)", "Kitchen (uuid:kitchen-right, 127.0.0.3)"}) {
        EXPECT_NE(
            err.find(std::string("renderer name \"kitchen\" matches more than one renderer: ") + candidate),
            std::string::npos)
            << err;
    }
    EXPECT_EQ(SoapRequests(kitchenLeft), 0);
    EXPECT_EQ(SoapRequests(kitchenRight), 0);
}

// The whole headless run on a private PulseAudio server with a tone playing.
TEST_F(HeadlessProgramTest, StreamsToTheNamedRendererWithoutDisplayAndEndsOnSigterm) {
#ifdef SONVELLE_SKIP_PROGRAM_RUNS
    GTEST_SKIP() << SONVELLE_SKIP_PROGRAM_RUNS;
#endif
    test_audio::StartServerOrSkip(server, "pulseaudio", 2);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    serverRunning = true;
    constexpr long kUserVolume = 47841;
    test_audio::Pactl("set-sink-volume ci_sink " + std::to_string(kUserVolume));
    test_audio::TonePlayer tone;
    ASSERT_TRUE(tone.Start(2, 0x3));

    RendererHabits livingHabits;
    livingHabits.udn = "uuid:living-room";
    RendererHabits kitchenHabits;
    kitchenHabits.udn = "uuid:kitchen";
    kitchenHabits.answerDelaysMs = {400};
    MultiConnectionRenderer living("127.0.0.2", "Living Room", false, {}, 0, livingHabits);
    MultiConnectionRenderer kitchen("127.0.0.3", "Kitchen", false, {}, 0, kitchenHabits);
    START_FAKE(living);
    START_FAKE(kitchen);

    NotifySocket notify(dir + "/notify");
    ASSERT_TRUE(notify.Ok());
    Start({"--headless", "--renderer", "KITCHEN"}, {"NOTIFY_SOCKET=" + dir + "/notify"});

    ASSERT_TRUE(WaitFor([&] { return notify.Received("READY=1").has_value(); }, 30)) << "no READY=1";
    EXPECT_EQ(notify.PortAtReady(), true) << "READY=1 came before port 8989 accepted";
    ASSERT_TRUE(WaitFor(
        [&] {
            return notify.Received("STATUS=streaming to Kitchen").has_value() &&
                   kitchen.PlayedBody().size() > 64000;
        },
        60))
        << "the named renderer is not streaming; played " << kitchen.PlayedBody().size() << " bytes";
    EXPECT_EQ(SoapRequests(living), 0) << "the renderer that answered first was sent an action";
    EXPECT_EQ(test_audio::SinkVolumes("ci_sink"), (std::vector<long>{0, 0})) << "the speakers are not down";

    // No Qt platform plugin (xcb, wayland, offscreen, ...) in the process.
    const std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("/platforms/"), std::string::npos) << "a Qt platform plugin is loaded";

    const auto stopAsked = Clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto stopped = [&] {
        const auto actions = kitchen.Actions();
        return !actions.empty() && actions.back().name == "Stop" && actions.back().at > stopAsked;
    };
    const auto restored = [&] {
        return test_audio::SinkVolumes("ci_sink") == std::vector<long>{kUserVolume, kUserVolume};
    };
    // When each came, in seconds after SIGTERM (-1: not within 3 s).
    double stoppingAt = -1;
    double stopAt = -1;
    double restoredAt = -1;
    WaitFor(
        [&] {
            const double now = Seconds(Clock::now() - stopAsked);
            if (stoppingAt < 0 && notify.Received("STOPPING=1").has_value()) {
                stoppingAt = now;
            }
            if (stopAt < 0 && stopped()) {
                stopAt = now;
            }
            if (restoredAt < 0 && restored()) {
                restoredAt = now;
            }
            return stoppingAt >= 0 && stopAt >= 0 && restoredAt >= 0;
        },
        3);
    std::printf(
        "after SIGTERM: STOPPING=1 %.2f s, the renderer's Stop %.2f s, the speakers restored %.2f s\n",
        stoppingAt, stopAt, restoredAt);
    EXPECT_GE(stoppingAt, 0) << "no STOPPING=1 within 3 s of SIGTERM";
    EXPECT_GE(stopAt, 0) << "the renderer was not sent Stop within 3 s of SIGTERM";
    EXPECT_GE(restoredAt, 0) << "the speakers were not restored within 3 s of SIGTERM";
    const int exitCode = AwaitExit(60s);
    const double ended = Seconds(Clock::now() - stopAsked);
    std::printf("SIGTERM to the end of the process: %.2f s\n", ended);
    RecordProperty("sigterm_to_exit_ms", static_cast<int>(ended * 1000));
    EXPECT_EQ(exitCode, 0);
    EXPECT_LT(ended, 3.0) << "the process outlived SIGTERM by more than 3 s";
    EXPECT_TRUE(restored());
    EXPECT_EQ(SoapRequests(living), 0);
}

}  // namespace
