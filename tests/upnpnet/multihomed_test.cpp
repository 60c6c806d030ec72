// A PC on two networks with its default route on the other one than the renderer's: the renderer
// is reached from the PC's address on its own network, and the stream server admits it by the
// address it answered from, whatever its presentation URL names; a stranger on its network is
// still refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "http/allowed_client.h"
#include "http/http_server.h"
#include "upnp/media_renderer.h"
#include "upnpnet_fixture.h"

using namespace upnpnet_test;

namespace {

// The test puts this second address on the renderer's own interface, so its requests differ from
// the renderer's only in their source address.
constexpr const char* kStranger = "10.77.0.3";
constexpr const char* kOtherNetwork = "10.78.0.1";

// The status line a GET of /as.wav from `source` gets from the stream server at `server`; empty
// when the connection is closed unanswered.
std::string StatusLine(const std::string& ns, const std::string& source, const std::string& server) {
    std::string line;
    // The socket belongs to the namespace of the thread that creates it, so all of the exchange
    // happens in here. A failed assertion leaves only the lambda, and the line stays empty.
    RunInNamespace(ns, [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(8989);
        inet_pton(AF_INET, server.c_str(), &to.sin_addr);
        // With nothing to read for 5 seconds, recv returns -1 and the line stays empty, so a
        // silent server cannot hang the test.
        timeval timeout{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Binding before connecting fixes the source address the server sees; otherwise the kernel
        // would choose one of the interface's two. Port 0 in `from` lets it pick any free port.
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const std::string request = "GET /as.wav HTTP/1.1\r\nHost: pc\r\n\r\n";
            (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[256] = {};
            const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
            if (n > 0) {
                line.assign(buffer, static_cast<std::size_t>(n));
                // "HTTP/1.1 200 OK\r\n..." is cut at index 15. Without a CRLF, find gives npos, on
                // which erase would throw; min turns that into the line's size, which erases
                // nothing.
                line.erase(std::min(line.find("\r\n"), line.size()));
            }
        }
        close(fd);
    });
    return line;
}

// The destructor also runs when a failed ASSERT returns from the test early. Declared after the
// network, it stops the server before the namespaces go.
struct Daemon {
    MHD_Daemon* daemon = StartHttpDaemon();
    ~Daemon() { StopHttpDaemon(daemon); }
};

}  // namespace

TEST(MultiHomedPc, RendererIsReachedOnItsOwnNetworkAndAdmittedByItsAddress) {
    TwoHostNetwork net;
    REQUIRE_NETWORK(net);
    // The PC's second network carries the default route.
    ASSERT_EQ(RunProgram({"ip", "link", "add", "svdflt", "type", "veth", "peer", "name", "svdfltp"}), 0);
    ASSERT_EQ(RunProgram({"ip", "addr", "add", std::string(kOtherNetwork) + "/24", "dev", "svdflt"}), 0);
    ASSERT_EQ(RunProgram({"ip", "link", "set", "svdflt", "up"}), 0);
    ASSERT_EQ(RunProgram({"ip", "link", "set", "svdfltp", "up"}), 0);
    ASSERT_EQ(RunProgram({"ip", "route", "add", "default", "via", "10.78.0.254", "dev", "svdflt"}), 0);
    ASSERT_EQ(RunProgram({"ip", "netns", "exec", net.RendererNamespace(), "ip", "addr", "add",
                          std::string(kStranger) + "/24", "dev", net.RendererInterface()}),
              0);
    Daemon server;
    ASSERT_NE(server.daemon, nullptr);
    platform::upnp::CRealUpnpSystem system(FastOptions());

    const char* presentationUrls[] = {"https://den.lan/", "http://den.lan:8080/ui", "http://10.77.0.9/"};
    for (const char* presentation : presentationUrls) {
        SCOPED_TRACE(presentation);
        std::unique_ptr<FakeRenderer> fake;
        // The fake's sockets stay in the namespace they were opened in, so it keeps serving the
        // renderer's side after this helper thread has ended.
        RunInNamespace(net.RendererNamespace(), [&] {
            FakeRenderer::Options options;
            options.address = TwoHostNetwork::kRendererAddress;
            options.ssdpInterface = TwoHostNetwork::kRendererAddress;
            options.root = StandardRenderer("Den", "uuid:den", "Fake Works", std::string(presentation));
            fake = std::make_unique<FakeRenderer>(options);
            std::string error;
            ASSERT_TRUE(fake->Start(&error)) << error;
        });
        // Still null only when the namespace could not be entered and the lambda never ran.
        ASSERT_NE(fake, nullptr);
        platform::HRESULT hr = platform::E_FAIL;
        std::vector<std::shared_ptr<platform::IUPnPDevice>> devices;
        // Searches travel as UDP datagrams, which may be lost, so an empty result is tried again,
        // up to four times in all.
        for (int attempt = 0; attempt < 4 && devices.empty(); ++attempt) {
            devices = Search(system, &hr);
        }
        ASSERT_EQ(devices.size(), 1u);
        std::optional<platform::WString> url;
        devices[0]->get_PresentationURL(&url);
        ASSERT_TRUE(url.has_value());
        CMediaRenderer renderer(devices[0], *url);
        ASSERT_TRUE(renderer.Open());

        EXPECT_EQ(platform::Narrow(renderer.GetNetworkAddress()), TwoHostNetwork::kRendererAddress);
        EXPECT_EQ(platform::Narrow(renderer.GetLocalAddress()), TwoHostNetwork::kPcAddress)
            << "not the default route's " << kOtherNetwork;

        // Must come before the requests below: the renderer's address is what separates the 200
        // from the refusal.
        g_strAllowedClient.Set(renderer.GetNetworkAddress());
        EXPECT_EQ(StatusLine(net.RendererNamespace(), TwoHostNetwork::kRendererAddress,
                             platform::Narrow(renderer.GetLocalAddress())),
                  "HTTP/1.1 200 OK");
        EXPECT_EQ(StatusLine(net.RendererNamespace(), kStranger, TwoHostNetwork::kPcAddress), "");
        // The setting is global and outlives this pass, so it is cleared before the next
        // presentation URL is tried.
        g_strAllowedClient.Set(platform::WString());
    }
}
