// Private networks for tests: the calling thread moves into a network namespace of its own (and
// threads it starts afterwards inherit it), so searches and renderers never touch a real network
// nor another test's traffic.
//
// Needs the rights to create namespaces (root, as the suite runs under scripts/ctest-isolated.sh);
// without them the helpers report why, and the test skips: nothing is ever sent from the namespace
// the test was started in.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace upnpnet_test {

// Starts argv[0] (looked up in PATH) with standard input from /dev/null and its standard output
// and error written to `outputPath` (made or emptied). Its process id, or -1 when it could not start;
// the caller waits for it.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& outputPath);

// Runs argv[0] (looked up in PATH) with its output discarded; waits up to `timeoutMs`.
// The exit status, or -1 when it could not run or did not end in time (it is then killed).
int RunProgram(const std::vector<std::string>& argv, int timeoutMs = 10000);

// Runs `work` on a thread of its own inside the named namespace and waits for it; sockets and
// threads it makes there stay there. False when the namespace cannot be entered (work not run).
bool RunInNamespace(const std::string& ns, const std::function<void()>& work);

// Loopback-only namespace: lo up, and, when asked, the route that carries the SSDP group over lo
// with source 127.0.0.1. Every 127.x.y.z address is local there, so several fake renderers can
// each have an address of their own. The thread returns to its previous namespace on destruction.
class PrivateNetwork {
public:
    explicit PrivateNetwork(bool ssdpRouteOnLoopback = true);
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }

private:
    int m_previous = -1;
    bool m_ok = false;
    std::string m_error;
};

// Named namespaces a test makes (their names carry the process id): remembers the calling
// thread's namespace and every namespace added; on destruction the thread goes back there and the
// added namespaces are deleted.
class NamedNamespaces {
public:
    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }

protected:
    NamedNamespaces();
    ~NamedNamespaces();
    NamedNamespaces(const NamedNamespaces&) = delete;
    NamedNamespaces& operator=(const NamedNamespaces&) = delete;

    // "ip netns add" of `prefix` + the process id; the name, or empty (with m_error set).
    std::string Add(const std::string& prefix);
    // Moves the calling thread into `ns` for good; false with m_error set otherwise.
    bool Enter(const std::string& ns);

    bool m_ok = false;
    std::string m_error;
    const std::string m_id;

private:
    int m_previous = -1;
    std::vector<std::string> m_added;
};

// Two named namespaces joined by a veth pair: "pc" 10.77.0.1/24 and "renderer" 10.77.0.2/24, each
// with the SSDP route on its veth and IPv6 off there. The calling thread is moved into "pc".
class TwoHostNetwork : public NamedNamespaces {
public:
    TwoHostNetwork();

    const std::string& RendererNamespace() const { return m_rendererNs; }
    const std::string& RendererInterface() const { return m_rendererIf; }
    static constexpr const char* kPcAddress = "10.77.0.1";
    static constexpr const char* kRendererAddress = "10.77.0.2";

private:
    std::string m_rendererNs;
    std::string m_rendererIf;
};

// A PC on two networks, each shared with one renderer host, as a laptop on wired and Wi-Fi:
// network 0 joins "pc" 10.77.0.1/24 and host 0 10.77.0.2/24, network 1 joins "pc" 10.78.0.1/24 and
// host 1 10.78.0.2/24. The PC's default route goes through network 1; neither host reaches the
// other network. Each host has the SSDP route on its link, IPv6 is off on every link. The calling
// thread is moved into "pc".
class TwoNetworkPc : public NamedNamespaces {
public:
    struct Network {
        const char* pcAddress;
        const char* hostAddress;
    };
    static constexpr Network kNetworks[2] = {{"10.77.0.1", "10.77.0.2"}, {"10.78.0.1", "10.78.0.2"}};

    TwoNetworkPc();

    // The namespace of the host on network `index` (0 or 1).
    const std::string& HostNamespace(int index) const { return m_hostNs[index]; }

private:
    std::string m_hostNs[2];
};

}  // namespace upnpnet_test
