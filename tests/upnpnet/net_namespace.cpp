/*
 * Builds throwaway Linux networks for tests and runs the `ip` commands that set them up. It rests
 * on a network namespace belonging to a thread and being inherited by the threads and child
 * processes it starts. One class moves its thread into a fresh unnamed namespace; the others
 * create named ones, join them with veth pairs and enter the PC's side last. Constructors report
 * failure through an error text and an ok flag set at the very end. Destructors return the calling
 * thread to its earlier namespace, so they must run on the thread that constructed the object.
 */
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
#include <functional>
#include <thread>

extern char** environ;

namespace upnpnet_test {

// Returns without waiting, so the caller has to reap the pid. `argv` must not be empty, as its
// first entry names the program; the pointers collected here borrow its strings only until the
// spawn call returns.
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
    // Comes after descriptor 1 is opened: both streams then share one file offset and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Looks the program up in PATH and returns an error number instead of setting errno; the pid
    // counts only when that is 0.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Gives the program's exit code, so 2 for exit(2), and -1 when it could not start, died by a
// signal or ran out of time.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
    const pid_t pid = StartProgram(argv, "/dev/null");
    if (pid < 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, which leads to the deadline check and
        // another poll 5 ms later.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie remains.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

PrivateNetwork::PrivateNetwork(bool ssdpRouteOnLoopback) {
    // thread-self matters: /proc/self would name the main thread's namespace, which may differ.
    // The open descriptor also keeps that namespace alive for the return.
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
        // Tells the destructor that there is nothing to go back to.
        m_previous = -1;
        return;
    }
    // A new namespace starts with its loopback down.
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

namespace {

bool Run(const std::vector<std::string>& argv) {
    return RunProgram(argv) == 0;
}

// One link between two namespaces: a veth pair with IPv6 off, `addressA`/24 and `addressB`/24 on
// its ends, both up; with `ssdpRoute`, the SSDP group routed over it on both sides.
bool Link(const std::string& nsA, const std::string& ifA, const std::string& addressA, const std::string& nsB,
          const std::string& ifB, const std::string& addressB, bool ssdpRoute) {
    const struct {
        const std::string& ns;
        const std::string& ifName;
        const std::string& address;
    } ends[] = {{nsA, ifA, addressA}, {nsB, ifB, addressB}};
    // Both ends are created directly inside their namespaces, so neither name appears in the
    // caller's.
    if (!Run({"ip", "link", "add", ifA, "netns", nsA, "type", "veth", "peer", "name", ifB, "netns", nsB})) {
        return false;
    }
    for (const auto& end : ends) {
        // The order counts: IPv6 goes off before the interface comes up, so it never gets a
        // link-local address. `ip -n` switches namespace only for ip itself, hence `netns exec`
        // for sysctl.
        const bool ok = Run({"ip", "-n", end.ns, "link", "set", "lo", "up"}) &&
                        Run({"ip", "netns", "exec", end.ns, "sysctl", "-qw",
                             "net.ipv6.conf." + end.ifName + ".disable_ipv6=1"}) &&
                        Run({"ip", "-n", end.ns, "addr", "add", end.address + "/24", "dev", end.ifName}) &&
                        Run({"ip", "-n", end.ns, "link", "set", end.ifName, "up"});
        if (!ok) {
            return false;
        }
    }
    // A separate pass, since a route can only be added over an interface that is already up.
    for (const auto& end : ends) {
        if (ssdpRoute && !Run({"ip", "-n", end.ns, "route", "add", "239.0.0.0/8", "dev", end.ifName})) {
            return false;
        }
    }
    return true;
}

// Moves the calling thread into `ns`.
bool EnterNamespace(const std::string& ns) {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

}  // namespace

// The work runs on a thread of its own, so the caller never leaves its namespace, and the join
// lets `work` capture the caller's locals by reference. False means `work` did not run.
bool RunInNamespace(const std::string& ns, const std::function<void()>& work) {
    bool entered = false;
    std::thread inside([&] {
        entered = EnterNamespace(ns);
        if (entered) {
            work();
        }
    });
    inside.join();
    return entered;
}

NamedNamespaces::NamedNamespaces()
    : m_id(std::to_string(getpid())), m_previous(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    if (m_previous < 0) {
        m_error = "cannot open the current network namespace";
    }
}

// Steps out first, then deletes just the namespaces that Add recorded as created.
NamedNamespaces::~NamedNamespaces() {
    if (m_previous >= 0) {
        setns(m_previous, CLONE_NEWNET);
        close(m_previous);
    }
    for (const std::string& ns : m_added) {
        RunProgram({"ip", "netns", "del", ns});
    }
}

std::string NamedNamespaces::Add(const std::string& prefix) {
    // The process id keeps test programs running at once apart: "sv-pc-" becomes "sv-pc-1234" in
    // process 1234.
    const std::string name = prefix + m_id;
    if (m_previous < 0) {
        return {};
    }
    if (!Run({"ip", "netns", "add", name})) {
        m_error = "ip netns add failed (run as root, through scripts/ctest-isolated.sh)";
        return {};
    }
    m_added.push_back(name);
    return name;
}

bool NamedNamespaces::Enter(const std::string& ns) {
    if (!EnterNamespace(ns)) {
        m_error = "cannot enter namespace " + ns;
        return false;
    }
    return true;
}

TwoHostNetwork::TwoHostNetwork() {
    const std::string pc = Add("sv-pc-");
    // After a failed first Add the second is skipped, and the empty name ends the setup with the
    // first error kept.
    m_rendererNs = pc.empty() ? std::string() : Add("sv-rdr-");
    if (m_rendererNs.empty()) {
        return;
    }
    m_rendererIf = "svr" + m_id;
    if (!Link(pc, "svp" + m_id, kPcAddress, m_rendererNs, m_rendererIf, kRendererAddress, true)) {
        m_error = "setting up the veth pair failed";
        return;
    }
    m_ok = Enter(pc);
}

TwoNetworkPc::TwoNetworkPc() {
    const std::string pc = Add("sv-pc2-");
    if (pc.empty()) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        m_hostNs[i] = Add("sv-host" + n + "-");
        if (m_hostNs[i].empty()) {
            return;
        }
        // The PC's side has no SSDP route of its own: searches go out on each interface by name,
        // anything else multicast follows the default route, as on a desktop.
        const std::string hostIf = "svh" + n + "-" + m_id;
        // Linux allows 15 characters in an interface name; "svh0-" with a seven-digit process id
        // takes 12. The group route is added for the host alone, as Link would give it to both
        // sides.
        if (!Link(m_hostNs[i], hostIf, kNetworks[i].hostAddress, pc, "svp" + n + "-" + m_id,
                  kNetworks[i].pcAddress, false) ||
            !Run({"ip", "-n", m_hostNs[i], "route", "add", "239.0.0.0/8", "dev", hostIf})) {
            m_error = "setting up network " + n + " failed";
            return;
        }
    }
    // Follows the loop because the gateway must lie on a network the PC already has an address in.
    if (!Run({"ip", "-n", pc, "route", "add", "default", "via", "10.78.0.254"})) {
        m_error = "cannot give the PC its default route";
        return;
    }
    m_ok = Enter(pc);
}

}  // namespace upnpnet_test
