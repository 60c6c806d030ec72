#include "net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace upnpnet_test {

pid_t StartProgram(const std::vector<std::string>& argv, const std::string& outputPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    const pid_t pid = StartProgram(argv, "/dev/null");
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PrivateNetwork::PrivateNetwork(bool ssdpRouteOnLoopback) {
    m_previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0) {
        m_error = "cannot open the current network namespace";
        return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        m_error =
            std::string("no private network namespace (run as root, through scripts/ctest-isolated.sh): ") +
            std::strerror(errno);
        close(m_previous);
        m_previous = -1;
        return;
    }
    if (RunProgram({"ip", "link", "set", "lo", "up"}) != 0) {
        m_error = "ip link set lo up failed";
        return;
    }
    if (ssdpRouteOnLoopback &&
        RunProgram({"ip", "route", "add", "239.0.0.0/8", "dev", "lo", "src", "127.0.0.1"}) != 0) {
        m_error = "ip route add 239.0.0.0/8 dev lo failed";
        return;
    }
    m_ok = true;
}

PrivateNetwork::~PrivateNetwork() {
    if (m_previous >= 0) {
        setns(m_previous, CLONE_NEWNET);
        close(m_previous);
    }
}

TwoHostNetwork::TwoHostNetwork() {
    const std::string id = std::to_string(getpid());
    m_pcNs = "sv-pc-" + id;
    m_rendererNs = "sv-rdr-" + id;
    m_pcIf = "svp" + id;
    m_rendererIf = "svr" + id;
    m_previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0) {
        m_error = "cannot open the current network namespace";
        return;
    }
    if (!Run({"ip", "netns", "add", m_pcNs})) {
        m_error = "ip netns add failed (run as root, through scripts/ctest-isolated.sh)";
        return;
    }
    m_created = true;
    const bool ok =
        Run({"ip", "netns", "add", m_rendererNs}) &&
        Run({"ip", "link", "add", m_pcIf, "netns", m_pcNs, "type", "veth", "peer", "name", m_rendererIf,
             "netns", m_rendererNs}) &&
        Run({"ip", "-n", m_pcNs, "link", "set", "lo", "up"}) &&
        Run({"ip", "-n", m_rendererNs, "link", "set", "lo", "up"}) &&
        Run({"ip", "netns", "exec", m_pcNs, "sysctl", "-qw",
             "net.ipv6.conf." + m_pcIf + ".disable_ipv6=1"}) &&
        Run({"ip", "netns", "exec", m_rendererNs, "sysctl", "-qw",
             "net.ipv6.conf." + m_rendererIf + ".disable_ipv6=1"}) &&
        Run({"ip", "-n", m_pcNs, "addr", "add", std::string(kPcAddress) + "/24", "dev", m_pcIf}) &&
        Run({"ip", "-n", m_rendererNs, "addr", "add", std::string(kRendererAddress) + "/24", "dev",
             m_rendererIf}) &&
        Run({"ip", "-n", m_pcNs, "link", "set", m_pcIf, "up"}) &&
        Run({"ip", "-n", m_rendererNs, "link", "set", m_rendererIf, "up"}) &&
        Run({"ip", "-n", m_pcNs, "route", "add", "239.0.0.0/8", "dev", m_pcIf}) &&
        Run({"ip", "-n", m_rendererNs, "route", "add", "239.0.0.0/8", "dev", m_rendererIf});
    if (!ok) {
        m_error = "setting up the veth pair failed";
        return;
    }
    const int pc = open(("/run/netns/" + m_pcNs).c_str(), O_RDONLY | O_CLOEXEC);
    if (pc < 0 || setns(pc, CLONE_NEWNET) != 0) {
        m_error = "cannot enter the pc namespace";
        if (pc >= 0) {
            close(pc);
        }
        return;
    }
    close(pc);
    m_ok = true;
}

TwoHostNetwork::~TwoHostNetwork() {
    if (m_previous >= 0) {
        setns(m_previous, CLONE_NEWNET);
        close(m_previous);
    }
    if (m_created) {
        RunProgram({"ip", "netns", "del", m_pcNs});
        RunProgram({"ip", "netns", "del", m_rendererNs});
    }
}

bool TwoHostNetwork::Run(const std::vector<std::string>& argv) {
    return RunProgram(argv) == 0;
}

}  // namespace upnpnet_test
