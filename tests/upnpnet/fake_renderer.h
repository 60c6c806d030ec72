// A fake UPnP device for tests and benchmarks: answers SSDP searches from its own address and
// serves its description, service descriptions and SOAP actions over HTTP (libmicrohttpd), as a
// real renderer on the network would. It records every search datagram and HTTP request it gets.
//
// Run it inside a private network namespace (net_namespace.h). Its SSDP socket is bound to port
// 1900 with address reuse, so several fakes in one namespace each hear every search.
//
// Threads: its own SSDP thread and HTTP threads; every public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct MHD_Daemon;

namespace upnpnet_test {

struct FakeService {
    std::string serviceType;
    std::string serviceId;
    std::optional<std::string> controlUrl;  // as written in the description; nullopt: no element
    std::optional<std::string> scpdUrl;     // as written; nullopt: no element
    std::string scpdPath;                   // where the fake serves `scpd` (empty: not served)
    std::string scpd;
};

struct FakeDevice {
    std::string deviceType = "urn:schemas-upnp-org:device:MediaRenderer:1";
    std::optional<std::string> friendlyName;
    std::optional<std::string> manufacturer;
    std::optional<std::string> presentationUrl;
    std::optional<std::string> udn;
    std::vector<FakeService> services;
    std::vector<FakeDevice> embedded;
};

// The SCPDs of the renderer services, reduced to the actions a test uses, with standard names,
// directions and types. The RenderingControl one also declares a made-up "GetMix" action with
// out-arguments of several types (ui4 retval, i2, i4, ui1, boolean, string).
extern const char* const kAvTransportScpd;
extern const char* const kRenderingControlScpd;
// GetProtocolInfo with its two string out-arguments, Source and Sink. What a fake answers is set
// with SetActionResult("GetProtocolInfo", {{"Source", ...}, {"Sink", ...}}); unset, the reply
// lacks them and the action fails.
extern const char* const kConnectionManagerScpd;

// A MediaRenderer:1 with AVTransport:1, RenderingControl:1 and ConnectionManager:1, control and
// SCPD paths under "/<serviceName>/".
FakeDevice StandardRenderer(const std::string& name, const std::string& udn,
                            std::optional<std::string> manufacturer = "Fake Works",
                            std::optional<std::string> presentationUrl = std::string("/"));

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::string body;
    bool hang = false;                                         // never answer (until the fake stops)
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

class FakeRenderer {
public:
    struct Options {
        std::string address = "127.0.0.1";        // HTTP server and SSDP answers come from here
        std::string ssdpInterface = "127.0.0.1";  // where the SSDP group is joined
        std::string descriptionPath = "/description.xml";
        FakeDevice root;
        std::optional<std::string> urlBase;      // URLBase element text; nullopt: no element
        std::optional<std::string> description;  // served instead of the generated one
        bool answerSearches = true;
        std::optional<std::string> location;  // LOCATION sent instead of the description's URL
        std::optional<std::string> st;        // ST sent instead of the searched one
        int answerDelayMs = 0;
        // When not empty, the delay for each search in turn instead (cycled), so that renderers can
        // take turns answering first. M-SEARCHes less than 600 ms after the previous one belong to
        // the same search.
        std::vector<int> answerDelaysMs;
        std::uint16_t port = 0;  // the HTTP server's port; 0: any free one
    };

    explicit FakeRenderer(Options options);
    ~FakeRenderer();
    FakeRenderer(const FakeRenderer&) = delete;
    FakeRenderer& operator=(const FakeRenderer&) = delete;

    // Starts the HTTP server (any free port) and the SSDP responder. False with a reason otherwise.
    bool Start(std::string* error);

    std::uint16_t Port() const { return m_port; }
    std::string BaseUrl() const;          // "http://address:port"
    std::string DescriptionUrl() const;   // BaseUrl() + description path
    std::string DescriptionText() const;  // what GET of the description path returns

    // Replaces the answer for requests to `path` (any method).
    void SetHandler(const std::string& path, std::function<HttpReply(const RecordedRequest&)> handler);
    // Out-values the default SOAP handler answers `action` with (in order).
    void SetActionResult(const std::string& action, std::vector<std::pair<std::string, std::string>> values);
    // The default SOAP handler answers `action` with a UPnP fault of this code.
    void SetActionFault(const std::string& action, int errorCode);

    std::vector<RecordedRequest> Requests() const;
    int CountRequests(const std::string& method, const std::string& path) const;
    std::vector<std::string> Searches() const;
    // Steady-clock times at which search answers were sent.
    std::vector<std::chrono::steady_clock::time_point> AnswerTimes() const;

private:
    friend struct FakeRendererAccess;
    HttpReply Answer(const RecordedRequest& request);
    // Waits until the fake stops (at most a minute): how a hanging request is kept unanswered.
    void WaitForStop();
    void SsdpLoop();

    Options m_options;
    std::uint16_t m_port = 0;
    MHD_Daemon* m_daemon = nullptr;
    int m_ssdpFd = -1;
    int m_answerFd = -1;
    std::thread m_ssdpThread;

    mutable std::mutex m_lock;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::map<std::string, std::function<HttpReply(const RecordedRequest&)>> m_handlers;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> m_results;
    std::map<std::string, int> m_faults;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::string> m_searches;
    std::vector<std::chrono::steady_clock::time_point> m_answerTimes;
};

// The reply a device sends for `action` of `serviceType` with `values`.
std::string SoapResponse(const std::string& serviceType, const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& values);
// A UPnP fault reply.
std::string SoapFault(int errorCode, const std::string& description);

}  // namespace upnpnet_test
