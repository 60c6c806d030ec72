/*
 * Runs a UPnP renderer inside the test process: a libmicrohttpd server gives out the device
 * description, the service descriptions and SOAP replies, while a thread answers SSDP searches
 * with the description's URL. Start brings up the server first, because that URL needs the bound
 * port. A complete request is recorded and then passed to Answer, where a handler set by the test
 * takes precedence over the built-in replies. One mutex guards what the test, the connection
 * threads and the SSDP thread share: records, handlers, results, faults and the stop flag. The
 * options are read without it, so they must stay unchanged while the fake runs.
 */
#include "fake_renderer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace upnpnet_test {

namespace {

// Bound on the body kept in memory for one request. A body of exactly 1048576 bytes still passes;
// one byte more is refused.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// Works character by character, so the ampersands it writes are not escaped again. Apostrophes
// pass unchanged, which is fine for element text and for attributes in double quotes, the two
// places it is used for.
std::string Escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Changes ASCII letters and leaves other bytes alone, whatever the locale. Header names are
// compared in this form, so lookups must use lower-case names.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// No value writes nothing, while an empty string writes an empty element. A test can thus present
// a property as missing or as blank.
void Element(std::string* out, const char* name, const std::optional<std::string>& value) {
    if (value) {
        *out += std::string("<") + name + ">" + Escape(*value) + "</" + name + ">";
    }
}

// Appends one device and recurses into its embedded devices, so the output nests just as the
// options do. The service list is written even when it is empty, the device list only when there
// is something in it.
void WriteDevice(std::string* out, const FakeDevice& device) {
    *out += "<device>";
    Element(out, "deviceType", device.deviceType);
    Element(out, "friendlyName", device.friendlyName);
    Element(out, "manufacturer", device.manufacturer);
    Element(out, "modelName", std::string("Fake"));
    Element(out, "UDN", device.udn);
    Element(out, "presentationURL", device.presentationUrl);
    *out += "<serviceList>";
    for (const FakeService& s : device.services) {
        *out += "<service>";
        Element(out, "serviceType", s.serviceType);
        Element(out, "serviceId", s.serviceId);
        // This is the announced URL; the path actually served is scpdPath. Being separate, they
        // let a test announce an absolute URL or one that leads nowhere.
        Element(out, "SCPDURL", s.scpdUrl);
        Element(out, "controlURL", s.controlUrl);
        // All services share this event URL. A SUBSCRIBE to it gets status 405 from Answer unless
        // the test sets a handler for the path.
        Element(out, "eventSubURL", std::string("/event"));
        *out += "</service>";
    }
    *out += "</serviceList>";
    if (!device.embedded.empty()) {
        *out += "<deviceList>";
        for (const FakeDevice& e : device.embedded) {
            WriteDevice(out, e);
        }
        *out += "</deviceList>";
    }
    *out += "</device>";
}

// Looks at the device's own services before its embedded devices, and the first match wins. An
// empty path is skipped, so such a service has no description to fetch. The result points into the
// device tree and lives as long as that does.
const FakeService* FindScpd(const FakeDevice& device, const std::string& path) {
    for (const FakeService& s : device.services) {
        if (!s.scpdPath.empty() && s.scpdPath == path) {
            return &s;
        }
    }
    for (const FakeDevice& e : device.embedded) {
        if (const FakeService* s = FindScpd(e, path)) {
            return s;
        }
    }
    return nullptr;
}

// Compares the whole string, version included: a search for a type ending in :2 does not find a
// device whose type ends in :1.
bool HasType(const FakeDevice& device, const std::string& type) {
    if (device.deviceType == type) {
        return true;
    }
    return std::any_of(device.embedded.begin(), device.embedded.end(),
                       [&](const FakeDevice& e) { return HasType(e, type); });
}

// Takes the first header of that name; the name must be given in lower case. Lines split at the
// first colon only, so a value such as ssdp:all stays whole. The request line has no colon in its
// usual form and is passed over. A missing header gives an empty string, the same as a blank one.
std::string HeaderValue(const std::string& datagram, const std::string& name) {
    std::size_t pos = 0;
    while (pos < datagram.size()) {
        std::size_t end = datagram.find("\r\n", pos);
        // The last line counts even without a line end. The position then moves past the end of
        // the text, which finishes the loop.
        if (end == std::string::npos) {
            end = datagram.size();
        }
        const std::string line = datagram.substr(pos, end - pos);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && Lower(line.substr(0, colon)) == name) {
            std::string value = line.substr(colon + 1);
            // For a value of nothing but blanks the search returns npos, and the erase then clears
            // the whole string.
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        pos = end + 2;
    }
    return {};
}

}  // namespace

// The XML declaration must directly follow the opening parenthesis of the raw string, since XML
// allows nothing before it. The three actions have input arguments only, so their successful
// replies need no values.
const char* const kAvTransportScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>SetAVTransportURI</name><argumentList>
<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
<argument><name>CurrentURI</name><direction>in</direction><relatedStateVariable>AVTransportURI</relatedStateVariable></argument>
<argument><name>CurrentURIMetaData</name><direction>in</direction><relatedStateVariable>AVTransportURIMetaData</relatedStateVariable></argument>
</argumentList></action>
<action><name>Play</name><argumentList>
<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
<argument><name>Speed</name><direction>in</direction><relatedStateVariable>TransportPlaySpeed</relatedStateVariable></argument>
</argumentList></action>
<action><name>Stop</name><argumentList>
<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_InstanceID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>AVTransportURI</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>AVTransportURIMetaData</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>TransportPlaySpeed</name><dataType>string</dataType></stateVariable>
</serviceStateTable></scpd>
)";

// GetMix is not a standard action. Its seven outputs use seven data types: ui2, i2, ui4, i4, ui1,
// boolean and string, and the one marked as return value comes third, not first. Volume is
// declared without an allowed range, so a client learns no limits from this text.
const char* const kRenderingControlScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>GetVolume</name><argumentList>
<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
<argument><name>Channel</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Channel</relatedStateVariable></argument>
<argument><name>CurrentVolume</name><direction>out</direction><relatedStateVariable>Volume</relatedStateVariable></argument>
</argumentList></action>
<action><name>SetVolume</name><argumentList>
<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
<argument><name>Channel</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_Channel</relatedStateVariable></argument>
<argument><name>DesiredVolume</name><direction>in</direction><relatedStateVariable>Volume</relatedStateVariable></argument>
</argumentList></action>
<action><name>GetMix</name><argumentList>
<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
<argument><name>Level</name><direction>out</direction><relatedStateVariable>Volume</relatedStateVariable></argument>
<argument><name>Balance</name><direction>out</direction><relatedStateVariable>Balance</relatedStateVariable></argument>
<argument><name>Total</name><direction>out</direction><retval/><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>
<argument><name>Offset</name><direction>out</direction><relatedStateVariable>Offset</relatedStateVariable></argument>
<argument><name>Preset</name><direction>out</direction><relatedStateVariable>Preset</relatedStateVariable></argument>
<argument><name>Mute</name><direction>out</direction><relatedStateVariable>Mute</relatedStateVariable></argument>
<argument><name>Label</name><direction>out</direction><relatedStateVariable>A_ARG_TYPE_Channel</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_InstanceID</name><dataType>ui4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>A_ARG_TYPE_Channel</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="no"><name>Volume</name><dataType>ui2</dataType></stateVariable>
<stateVariable sendEvents="no"><name>Balance</name><dataType>i2</dataType></stateVariable>
<stateVariable sendEvents="no"><name>Offset</name><dataType>i4</dataType></stateVariable>
<stateVariable sendEvents="no"><name>Preset</name><dataType>ui1</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>Mute</name><dataType>boolean</dataType></stateVariable>
</serviceStateTable></scpd>
)";

// GetProtocolInfo takes no input and declares two outputs. The reply carries them only after a
// test has supplied them through SetActionResult.
const char* const kConnectionManagerScpd = R"(<?xml version="1.0"?>
<scpd xmlns="urn:schemas-upnp-org:service-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<actionList>
<action><name>GetProtocolInfo</name><argumentList>
<argument><name>Source</name><direction>out</direction><relatedStateVariable>SourceProtocolInfo</relatedStateVariable></argument>
<argument><name>Sink</name><direction>out</direction><relatedStateVariable>SinkProtocolInfo</relatedStateVariable></argument>
</argumentList></action>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="yes"><name>SourceProtocolInfo</name><dataType>string</dataType></stateVariable>
<stateVariable sendEvents="yes"><name>SinkProtocolInfo</name><dataType>string</dataType></stateVariable>
</serviceStateTable></scpd>
)";

// Builds a device with three services whose relative URLs follow from the service name:
// AVTransport gets /AVTransport/control and /AVTransport/scpd.xml. The announced and the served
// description path agree, so a client can fetch what it is told about. Device type and embedded
// devices keep their defaults.
FakeDevice StandardRenderer(const std::string& name, const std::string& udn,
                            std::optional<std::string> manufacturer,
                            std::optional<std::string> presentationUrl) {
    FakeDevice device;
    device.friendlyName = name;
    device.manufacturer = std::move(manufacturer);
    device.presentationUrl = std::move(presentationUrl);
    device.udn = udn;
    const auto service = [](const std::string& serviceName, const std::string& scpd) {
        FakeService s;
        s.serviceType = "urn:schemas-upnp-org:service:" + serviceName + ":1";
        s.serviceId = "urn:upnp-org:serviceId:" + serviceName;
        s.controlUrl = "/" + serviceName + "/control";
        s.scpdUrl = "/" + serviceName + "/scpd.xml";
        s.scpdPath = "/" + serviceName + "/scpd.xml";
        s.scpd = scpd;
        return s;
    };
    device.services.push_back(service("AVTransport", kAvTransportScpd));
    device.services.push_back(service("RenderingControl", kRenderingControlScpd));
    device.services.push_back(service("ConnectionManager", kConnectionManagerScpd));
    return device;
}

// Writes the values in the order given, as children of the response element; GetVolume with
// CurrentVolume 37 gives GetVolumeResponse with one child. Values are escaped, names are not.
// Nothing is checked against the service description, so a test can leave outputs out or add
// foreign ones.
std::string SoapResponse(const std::string& serviceType, const std::string& action,
                         const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + "Response xmlns:u=\"" + Escape(serviceType) + "\">";
    for (const auto& [name, value] : values) {
        out += "<" + name + ">" + Escape(value) + "</" + name + ">";
    }
    out += "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
    return out;
}

// The fault string is the fixed UPnPError; the actual code sits in the detail part, where a client
// has to look for it. The HTTP status 500 that belongs to a fault is set by Answer.
std::string SoapFault(int errorCode, const std::string& description) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(errorCode) + "</errorCode><errorDescription>" + Escape(description) +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// The libmicrohttpd callbacks, which reach the fake through their user-data pointer.
struct FakeRendererAccess {
    // Runs once for each request header. Names are stored in lower case, so SOAPACTION is found as
    // soapaction; if a name repeats, the last value stays. A header without a value arrives as
    // null and is stored as an empty string.
    static MHD_Result OnHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto* request = static_cast<RecordedRequest*>(cls);
        request->headers[Lower(key)] = value != nullptr ? value : "";
        return MHD_YES;
    }

    // The library calls this several times for one request: first with the headers, then for each
    // piece of the body, and last with a size of zero. A body that arrives in two pieces makes
    // four calls. The per-request pointer is null on the first call and carries the record through
    // the others.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char* uploadData, std::size_t* uploadDataSize,
                                void** conCls) {
        auto* self = static_cast<FakeRenderer*>(cls);
        auto* request = static_cast<RecordedRequest*>(*conCls);
        if (request == nullptr) {
            // The record belongs to the request and is freed in OnCompleted, which also runs when
            // a connection breaks off. Returning without a response here lets the library go on to
            // the body.
            request = new RecordedRequest{method, url, {}, {}};
            MHD_get_connection_values(connection, MHD_HEADER_KIND, &FakeRendererAccess::OnHeader, request);
            *conCls = request;
            return MHD_YES;
        }
        if (*uploadDataSize != 0) {
            // Refusing closes the connection without a reply, and the request does not show up in
            // Requests.
            if (request->body.size() + *uploadDataSize > kMaxRequestBody) {
                return MHD_NO;
            }
            // The size is set to zero afterwards to report the whole piece as consumed; what is
            // left unconsumed would be offered again.
            request->body.append(uploadData, *uploadDataSize);
            *uploadDataSize = 0;
            return MHD_YES;
        }
        {
            // Recorded before it is answered, so a test can also see a request that hangs. The
            // lock must be released before Answer, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(self->m_lock);
            self->m_requests.push_back(*request);
        }
        HttpReply reply = self->Answer(*request);
        // Keeps the client waiting until the fake is destroyed or a minute has passed, then closes
        // the connection without any status. Other requests go on meanwhile, as each connection
        // has its own thread.
        if (reply.hang) {
            self->WaitForStop();
            return MHD_NO;
        }
        // The library must copy the body, because the reply is a local object and sending goes on
        // after this function returns.
        MHD_Response* response =
            MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(response, "Content-Type", "text/xml; charset=\"utf-8\"");
        for (const auto& [name, value] : reply.headers) {
            MHD_add_response_header(response, name.c_str(), value.c_str());
        }
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        // Queueing takes its own reference to the response; this releases the one from creation,
        // whether or not queueing worked.
        MHD_destroy_response(response);
        return queued;
    }

    // The pointer is still null if the connection ended before the first call of OnRequest, and
    // deleting null does nothing.
    static void OnCompleted(void*, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
        delete static_cast<RecordedRequest*>(*conCls);
        *conCls = nullptr;
    }
};

FakeRenderer::FakeRenderer(Options options) : m_options(std::move(options)) {}

// The order matters. The stop flag is set and the waiters are woken first, since stopping the
// daemon waits for connection threads that may sit in a hanging reply. The SSDP thread is joined
// before its sockets are closed. Each step checks its handle, so this also cleans up after a Start
// that failed halfway.
FakeRenderer::~FakeRenderer() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
    }
    m_stopped.notify_all();
    if (m_ssdpThread.joinable()) {
        m_ssdpThread.join();
    }
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
    }
    if (m_ssdpFd >= 0) {
        close(m_ssdpFd);
    }
    if (m_answerFd >= 0) {
        close(m_answerFd);
    }
}

// On failure it returns false with a text in error and leaves what is already open to the
// destructor. Call it once per object, as a second call would overwrite the handles.
bool FakeRenderer::Start(std::string* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.address.c_str(), &address.sin_addr) != 1) {
        *error = "bad address " + m_options.address;
        return false;
    }
    // One thread per connection is what allows a handler to block in WaitForStop without holding
    // up the others.
    m_daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0, nullptr, nullptr,
                         &FakeRendererAccess::OnRequest, this, MHD_OPTION_SOCK_ADDR, &address,
                         MHD_OPTION_NOTIFY_COMPLETED, &FakeRendererAccess::OnCompleted, this, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        *error = "cannot start the HTTP server on " + m_options.address;
        return false;
    }
    // With port 0 in the options the system picks a free one, so the real port has to be asked for
    // before any URL can be built.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info != nullptr ? info->port : 0;

    // Two sockets: one listens on the shared SSDP port, the other sends the answers from the
    // fake's own address and a free port, so an answer comes from the same address as the HTTP
    // server.
    m_ssdpFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_answerFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ip_mreq membership{};
    inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
    inet_pton(AF_INET, m_options.ssdpInterface.c_str(), &membership.imr_interface);
    sockaddr_in from = address;
    from.sin_port = 0;
    // The chain stops at the first call that fails. Address reuse must be set before the bind,
    // because it lets several fakes, or another SSDP listener that sets it too, share port 1900 on
    // one machine.
    if (m_ssdpFd < 0 || m_answerFd < 0 ||
        setsockopt(m_ssdpFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(m_ssdpFd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(m_ssdpFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        bind(m_answerFd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        *error = std::string("cannot set up the SSDP sockets: ") + std::strerror(errno);
        return false;
    }
    // Started last, so the thread finds the port and both sockets in place and can read them
    // without the lock.
    m_ssdpThread = std::thread([this] { SsdpLoop(); });
    return true;
}

// Gives a usable URL only after Start has stored the bound port.
std::string FakeRenderer::BaseUrl() const {
    return "http://" + m_options.address + ":" + std::to_string(m_port);
}

std::string FakeRenderer::DescriptionUrl() const {
    return BaseUrl() + m_options.descriptionPath;
}

// A description set in the options goes out unchanged, so it may be malformed on purpose.
// Otherwise the text is built from the device tree, with URLBase after the device and left out
// when it has no value.
std::string FakeRenderer::DescriptionText() const {
    if (m_options.description) {
        return *m_options.description;
    }
    std::string out =
        "<?xml version=\"1.0\"?>\n<root "
        "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion>";
    WriteDevice(&out, m_options.root);
    Element(&out, "URLBase", m_options.urlBase);
    out += "</root>\n";
    return out;
}

// The handler serves its exact path for all methods, ahead of the built-in replies, and replaces
// an earlier one for that path. It can be set while the server runs.
void FakeRenderer::SetHandler(const std::string& path,
                              std::function<HttpReply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_handlers[path] = std::move(handler);
}

// The values stay in force for later calls of the action. The key is the action name alone, so
// services that share an action name share the result.
void FakeRenderer::SetActionResult(const std::string& action,
                                   std::vector<std::pair<std::string, std::string>> values) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_results[action] = std::move(values);
}

// A fault wins over a result set for the same action, whichever was set first.
void FakeRenderer::SetActionFault(const std::string& action, int errorCode) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_faults[action] = errorCode;
}

// Returns a copy made under the lock, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> FakeRenderer::Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
}

// Both method and path must match exactly, case included.
int FakeRenderer::CountRequests(const std::string& method, const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(
        std::count_if(m_requests.begin(), m_requests.end(),
                      [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

// The raw text of the M-SEARCH datagrams, including those that got no answer.
std::vector<std::string> FakeRenderer::Searches() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_searches;
}

std::vector<std::chrono::steady_clock::time_point> FakeRenderer::AnswerTimes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_answerTimes;
}

// Returns at once if the stop flag is already set. The mutex is free during the wait, so other
// threads can work; the limit of one minute keeps a connection thread from being stuck for good.
void FakeRenderer::WaitForStop() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_stopped.wait_for(lock, std::chrono::minutes(1), [this] { return m_stop; });
}

// The order decides: a handler for the path, then for GET the device description and the service
// descriptions or 404, then 405 for methods other than POST, and last the SOAP action.
HttpReply FakeRenderer::Answer(const RecordedRequest& request) {
    // The handler is copied under the lock and called without it, so it may itself call Requests
    // or SetHandler without a deadlock. It can run on several connection threads at once and must
    // guard its own data.
    std::function<HttpReply(const RecordedRequest&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto it = m_handlers.find(request.path);
        if (it != m_handlers.end()) {
            handler = it->second;
        }
    }
    if (handler) {
        return handler(request);
    }
    if (request.method == "GET" && request.path == m_options.descriptionPath) {
        return HttpReply{200, DescriptionText(), false, {}};
    }
    if (request.method == "GET") {
        if (const FakeService* s = FindScpd(m_options.root, request.path)) {
            return HttpReply{200, s->scpd, false, {}};
        }
        return HttpReply{404, "<html>not found</html>", false, {}};
    }
    if (request.method != "POST") {
        return HttpReply{405, "", false, {}};
    }
    // SOAPACTION: "serviceType#action"
    std::string soapAction;
    if (const auto it = request.headers.find("soapaction"); it != request.headers.end()) {
        soapAction = it->second;
    }
    // The header value has to be in double quotes. The length check comes first: it protects front
    // and back from an empty string and keeps a lone quote from counting as both ends.
    if (soapAction.size() < 2 || soapAction.front() != '"' || soapAction.back() != '"') {
        return HttpReply{400, "", false, {}};
    }
    soapAction = soapAction.substr(1, soapAction.size() - 2);
    // A value ending in RenderingControl:1#GetVolume splits into the service type before the hash
    // and the action GetVolume after it. Without a hash the whole text is the service type and the
    // action is empty. The control path and the body play no part in the choice.
    const std::size_t hash = soapAction.find('#');
    const std::string serviceType = soapAction.substr(0, hash);
    const std::string action = hash == std::string::npos ? std::string() : soapAction.substr(hash + 1);
    // Held until the return, because the reply is built from values that still lie in the maps.
    std::lock_guard<std::mutex> lock(m_lock);
    if (const auto fault = m_faults.find(action); fault != m_faults.end()) {
        return HttpReply{500, SoapFault(fault->second, "Action failed"), false, {}};
    }
    static const std::vector<std::pair<std::string, std::string>> kNoValues;
    // An action without a stored result is answered with 200 and no values, which suits Play, Stop
    // or SetVolume without any setup.
    const auto result = m_results.find(action);
    return HttpReply{
        200,
        SoapResponse(serviceType, action, result != m_results.end() ? result->second : kNoValues),
        false,
        {}};
}

// One thread both receives searches and sends the delayed answers. An answer waits in a list with
// its due time instead of a sleep, so a slow answer does not keep later searches from being
// received.
void FakeRenderer::SsdpLoop() {
    struct Pending {
        std::chrono::steady_clock::time_point due;
        sockaddr_in to;
        std::string st;
    };
    std::vector<Pending> pending;
    std::size_t search = 0;  // which search the last M-SEARCH belonged to
    std::optional<std::chrono::steady_clock::time_point> lastSearchAt;
    std::string buffer(9000, '\0');
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stop) {
                return;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Sends what is due and steps over the rest. An answer with a shorter delay can thus
        // overtake an older one; erase returns the next position, so the loop does not advance
        // again.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            // A location from the options replaces the real URL, so a test can send clients
            // elsewhere.
            const std::string location = m_options.location.value_or(DescriptionUrl());
            const std::string udn = m_options.root.udn.value_or("uuid:none");
            const std::string answer =
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
                "\r\nSERVER: Linux/6.1 UPnP/1.0 FakeRenderer/1.0\r\nST: " + it->st + "\r\nUSN: " + udn +
                "::" + it->st + "\r\n\r\n";
            sendto(m_answerFd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                   sizeof it->to);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_answerTimes.push_back(std::chrono::steady_clock::now());
            }
            it = pending.erase(it);
        }
        pollfd p{m_ssdpFd, POLLIN, 0};
        // The wait of at most 10 ms limits how late a due answer goes out and how long the
        // destructor waits for this loop.
        if (poll(&p, 1, 10) <= 0) {
            continue;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(m_ssdpFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) {
            continue;
        }
        const std::string datagram(buffer.data(), static_cast<std::size_t>(n));
        // Other SSDP traffic, such as NOTIFY announcements, reaches the same port and is dropped
        // here.
        if (datagram.rfind("M-SEARCH", 0) != 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_searches.push_back(datagram);
        }
        const auto received = std::chrono::steady_clock::now();
        // Clients repeat a search datagram, so those less than 600 ms after the previous one count
        // as the same search. Datagrams at 0, 200, 400 and 1500 ms belong to searches 0, 0, 0 and
        // 1. The gap runs from the last datagram, not from the first of the group.
        if (lastSearchAt && received - *lastSearchAt >= std::chrono::milliseconds(600)) {
            ++search;
        }
        lastSearchAt = received;
        const std::string st = HeaderValue(datagram, "st");
        if (!m_options.answerSearches) {
            continue;
        }
        // A fixed st in the options answers any search. Without it, the target must be ssdp:all or
        // the type of some device in the tree.
        if (!m_options.st && !HasType(m_options.root, st) && st != "ssdp:all") {
            continue;
        }
        // The list of delays goes by search and starts over at its end: with 0 and 500, searches
        // 0, 1 and 2 wait 0, 500 and 0 ms. Repeats within one search get the same delay. An empty
        // list falls back to the single delay, which also avoids a division by zero.
        const int delayMs = m_options.answerDelaysMs.empty()
                                ? m_options.answerDelayMs
                                : m_options.answerDelaysMs[search % m_options.answerDelaysMs.size()];
        // The due time counts from the arrival of the datagram, and each datagram gets its own
        // answer, so a repeated search is answered repeatedly.
        pending.push_back(
            Pending{received + std::chrono::milliseconds(delayMs), from, m_options.st.value_or(st)});
    }
}

}  // namespace upnpnet_test
