// Private networks for tests: the calling thread moves into a network namespace of its own (and
// threads it starts afterwards inherit it), so searches and renderers never touch a real network
// nor another test's traffic.
//
// Needs the rights to create namespaces (root, as the suite runs under scripts/ctest-isolated.sh);
// without them the helpers report why, and the test skips: nothing is ever sent from the namespace
// the test was started in.
#pragma once

#include <sys/types.h>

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

// Two named namespaces joined by a veth pair: "pc" 10.77.0.1/24 and "renderer" 10.77.0.2/24, each
// with the SSDP route on its veth and IPv6 off there. Names carry the process id. The calling
// thread is moved into "pc"; on destruction it goes back and both namespaces are deleted.
class TwoHostNetwork {
public:
    TwoHostNetwork();
    ~TwoHostNetwork();
    TwoHostNetwork(const TwoHostNetwork&) = delete;
    TwoHostNetwork& operator=(const TwoHostNetwork&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    const std::string& RendererNamespace() const { return m_rendererNs; }
    const std::string& RendererInterface() const { return m_rendererIf; }
    static constexpr const char* kPcAddress = "10.77.0.1";
    static constexpr const char* kRendererAddress = "10.77.0.2";

private:
    bool Run(const std::vector<std::string>& argv);

    std::string m_pcNs;
    std::string m_rendererNs;
    std::string m_pcIf;
    std::string m_rendererIf;
    int m_previous = -1;
    bool m_created = false;
    bool m_ok = false;
    std::string m_error;
};

}  // namespace upnpnet_test
