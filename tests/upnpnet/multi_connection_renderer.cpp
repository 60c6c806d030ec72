/*
 * Acts as a renderer that fetches its stream over several connections, with a FakeRenderer doing
 * the discovery and the HTTP side of control. OnControl takes one AVTransport action at a time
 * under m_control: SetAVTransportURI checks the URI, Play runs Probe, whose last GET goes to a
 * player thread, and Stop ends that thread through StopPlayer. m_lock guards what the player
 * thread and the accessors share. Where both locks are needed, m_control comes first, and m_lock
 * must be free while the player is joined, because the player takes it too.
 */
#include "multi_connection_renderer.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "tests/support/raw_http_client.h"

using testing_support::RawHttpClient;

namespace upnpnet_test {

namespace {

constexpr const char* kAvTransportType = "urn:schemas-upnp-org:service:AVTransport:1";
// Body bytes a probing GET waits for before the control thread moves on.
constexpr std::size_t kProbeBytes = 2048;
constexpr std::size_t kLostPlayBytes = 200;  // what a lost Play's GET reads after the header

// Its AVTransport description with GetTransportInfo besides the actions of kAvTransportScpd.
std::string AvTransportScpdWithTransportInfo() {
    // Works on a copy and inserts before two closing tags. Both tags must be present in
    // kAvTransportScpd, as inserting at npos throws std::out_of_range.
    std::string scpd = kAvTransportScpd;
    const std::string action =
        "<action><name>GetTransportInfo</name><argumentList>"
        "<argument><name>InstanceID</name><direction>in</direction><relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument>"
        "<argument><name>CurrentTransportState</name><direction>out</direction><relatedStateVariable>TransportState</relatedStateVariable></argument>"
        "<argument><name>CurrentTransportStatus</name><direction>out</direction><relatedStateVariable>TransportStatus</relatedStateVariable></argument>"
        "<argument><name>CurrentSpeed</name><direction>out</direction><relatedStateVariable>TransportPlaySpeed</relatedStateVariable></argument>"
        "</argumentList></action>\n";
    scpd.insert(scpd.find("</actionList>"), action);
    // Only these two variables are added. The others that the action refers to,
    // A_ARG_TYPE_InstanceID and TransportPlaySpeed, are not declared here.
    const std::string variables =
        "<stateVariable sendEvents=\"no\"><name>TransportState</name><dataType>string</dataType></stateVariable>"
        "<stateVariable sendEvents=\"no\"><name>TransportStatus</name><dataType>string</dataType></stateVariable>\n";
    scpd.insert(scpd.find("</serviceStateTable>"), variables);
    return scpd;
}
constexpr auto kGetWait = std::chrono::seconds(30);  // how long its GET waits for data

// Text between the first `open` and the first `close` after it. A missing marker and an empty
// element both give an empty string. XML entities are returned as they stand, not decoded.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t start = text.find(open);
    if (start == std::string::npos) {
        return {};
    }
    const std::size_t from = start + open.size();
    const std::size_t end = text.find(close, from);
    return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

// "http://host:port/path" into its parts; false when it is not of that form.
bool SplitUrl(const std::string& url, std::string* host, std::uint16_t* port, std::string* path) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    const std::size_t slash = url.find('/', scheme.size());
    const std::string hostPort = url.substr(scheme.size(), slash - scheme.size());
    const std::size_t colon = hostPort.find(':');
    *host = hostPort.substr(0, colon);
    *port =
        colon == std::string::npos ? 80 : static_cast<std::uint16_t>(std::stoi(hostPort.substr(colon + 1)));
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    return true;
}

// The value of header `name` (lower case) in a response's header block, lower-cased, without
// parameters; empty when absent.
std::string HeaderValue(const std::string& headers, const std::string& name) {
    std::string lower = headers;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break ties the match to the start of a header line, so the name is not
    // found inside another header's name or value.
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    // Skips the line break (2), the name and the colon (1). "Transfer-Encoding: Chunked" then
    // yields "chunked".
    std::size_t from = at + 2 + name.size() + 1;
    while (from < lower.size() && lower[from] == ' ') {
        ++from;
    }
    const std::size_t end = lower.find_first_of(";\r", from);
    return lower.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Whether a sink entry ("audio/wav", "audio/L16;rate=44100;channels=2") takes the Content-Type
// `type`: the same type (any case) and, when the entry names parameters, the same parameters.
bool SinkTypeTakes(const std::string& entry, const std::string& type) {
    // Drops spaces and case, so "audio/L16; rate=44100" and "audio/l16;rate=44100" compare equal.
    const auto normal = [](const std::string& text) {
        std::string out;
        for (const char c : text) {
            if (c != ' ') {
                out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
            }
        }
        return out;
    };
    const std::string e = normal(entry);
    const std::string t = normal(type);
    // An entry without parameters is compared with the part of `t` before its semicolon, so
    // "audio/wav" takes "audio/wav;x=1". An entry with parameters needs the whole text to match,
    // in the same order.
    return e.find(';') == std::string::npos ? t.substr(0, t.find(';')) == e : t == e;
}

}  // namespace

// The options of m_fake and the value of m_probe are read from the parameters, so both must be
// initialised before m_strict and m_habits move those parameters away. A renderer with any
// strictness set does not probe, even when `probe` is true.
MultiConnectionRenderer::MultiConnectionRenderer(const std::string& address, const std::string& name,
                                                 bool probe, Strictness strictness, std::uint16_t port,
                                                 Habits habits)
    : m_fake([&] {
          FakeRenderer::Options options;
          options.address = address;
          options.ssdpInterface = address;
          options.port = port;
          options.answerDelaysMs = habits.answerDelaysMs;
          // A fixed presentation page, as such renderers have on their web port: the name stays
          // the same whatever control port they take.
          const std::string page =
              habits.presentationUrl.empty() ? "http://" + address + ":8080/" : habits.presentationUrl;
          options.root = StandardRenderer(name, habits.udn.empty() ? "uuid:multi-connection-" + name : habits.udn,
                                          "Fake Works",
                                          strictness.noPresentationUrl ? std::nullopt
                                                                       : std::optional<std::string>(page));
          // OnControl answers GetTransportInfo in either case. This only decides whether the
          // description declares it, which matters to a control point that refuses undeclared
          // actions.
          if (habits.transportInfo) {
              for (FakeService& service : options.root.services) {
                  if (service.serviceId == "urn:upnp-org:serviceId:AVTransport") {
                      service.scpd = AvTransportScpdWithTransportInfo();
                  }
              }
          }
          return options;
      }()),
      m_address(address),
      m_probe(probe && !strictness.Any()),
      m_strict(std::move(strictness)),
      m_habits(std::move(habits)) {
    // Replaces the fake's own handling for the AVTransport path. GetProtocolInfo is still answered
    // by the fake, from the result or fault set below.
    m_fake.SetHandler("/AVTransport/control", [this](const RecordedRequest& r) { return OnControl(r); });
    // An explicit sink text wins over the type list, even when it is empty. Otherwise the types
    // "audio/wav" and "audio/L16" become "http-get:*:audio/wav:*,http-get:*:audio/L16:*".
    std::optional<std::string> sink = m_strict.sinkProtocolInfo;
    if (!sink.has_value() && !m_strict.sinkTypes.empty()) {
        sink = std::string();
        for (const std::string& type : m_strict.sinkTypes) {
            *sink += (sink->empty() ? "" : ",") + ("http-get:*:" + type + ":*");
        }
    }
    if (sink.has_value()) {
        m_fake.SetActionResult("GetProtocolInfo", {{"Source", ""}, {"Sink", *sink}});
    } else {
        // With neither a text nor types configured the action fails with UPnP error 401, Invalid
        // Action, as on a device that lacks it.
        m_fake.SetActionFault("GetProtocolInfo", 401);
    }
}

MultiConnectionRenderer::~MultiConnectionRenderer() {
    {
        // A Stop that still waits for its read gives up first, so that the control lock comes free.
        std::lock_guard lock(m_lock);
        m_stopPlayer = true;
    }
    // Waits for a control request in progress to finish. The player must be joined before its
    // std::thread is destroyed, since destroying a joinable one ends the program.
    std::lock_guard control(m_control);
    StopPlayer(false);
}

bool MultiConnectionRenderer::Start(std::string* error) {
    return m_fake.Start(error);
}

HttpReply MultiConnectionRenderer::OnControl(const RecordedRequest& request) {
    // Held for the whole request, network waits included. A Stop that arrives while Play is still
    // probing is therefore handled only after that Play.
    std::lock_guard control(m_control);
    std::string action;
    if (const auto it = request.headers.find("soapaction"); it != request.headers.end()) {
        // The header value ends in something like "AVTransport:1#Play" and a quote, which gives
        // "Play". Without the header the name stays empty, and the request is still recorded and
        // answered with success.
        action = Between(it->second, "#", "\"");
    }
    {
        std::lock_guard lock(m_lock);
        // The time is taken after m_control was obtained, so it marks when handling began and not
        // when the request arrived.
        m_actions.push_back({action, Clock::now()});
    }
    if (action == "GetTransportInfo") {
        std::string state;
        {
            std::lock_guard lock(m_lock);
            state = Clock::now() < m_settledAt ? "TRANSITIONING" : (m_playing ? "PLAYING" : "STOPPED");
        }
        return HttpReply{200,
                         SoapResponse(kAvTransportType, action,
                                      {{"CurrentTransportState", state}, {"CurrentTransportStatus", "OK"},
                                       {"CurrentSpeed", "1"}}),
                         false,
                         {}};
    }
    // Starts the period in which the transport reports TRANSITIONING and a Play is lost. It takes
    // m_lock itself, so it must be called without that lock.
    const auto settleFromNow = [this] {
        if (m_habits.settleMs > 0) {
            std::lock_guard lock(m_lock);
            m_settledAt = Clock::now() + std::chrono::milliseconds(m_habits.settleMs);
        }
    };
    if (action == "SetAVTransportURI") {
        if (m_habits.uriAnswerDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_habits.uriAnswerDelayMs));
        }
        settleFromNow();
        const std::string uri = Between(request.body, "<CurrentURI>", "</CurrentURI>");
        const std::string metadata = Between(request.body, "<CurrentURIMetaData>", "</CurrentURIMetaData>");
        // A refused URI returns before m_uri is assigned, so a later Play still uses the last
        // accepted one. The settling period has started all the same.
        if (const int fault = CheckUri(uri, metadata); fault != 0) {
            std::lock_guard lock(m_lock);
            m_faults.push_back(fault);
            return HttpReply{500, SoapFault(fault, fault == 714 ? "Illegal MIME-type" : "Resource not found"),
                             false, {}};
        }
        // m_uri is used only under m_control and needs no m_lock. m_lastUri is the copy that Uri()
        // reads from other threads.
        m_uri = uri;
        std::lock_guard lock(m_lock);
        m_lastUri = m_uri;
        m_lastMetadata = metadata;
    } else if (action == "Stop") {
        if (!m_habits.ignoresStop) {
            // A probing renderer answers Stop only once its pending read has returned. Others end
            // at the player's next look at the flag.
            StopPlayer(m_probe);
        }
        settleFromNow();
    } else if (action == "Play") {
        bool settling = false;
        {
            std::lock_guard lock(m_lock);
            settling = Clock::now() < m_settledAt;
            // Any Play ends the settling period, so only the first one is lost. With settleMs 500
            // and a Stop at 0 ms, a Play at 200 ms is lost and one at 300 ms plays.
            m_settledAt = {};
        }
        if (settling) {
            LosePlay();
            // Answered like a Play that worked. The loss shows only in the transport state, which
            // is STOPPED from here on.
            return HttpReply{200, SoapResponse(kAvTransportType, action, {}), false, {}};
        }
        // Each refusal uses up one of the configured count and returns before StopPlayer, so a
        // stream already playing goes on.
        if (m_habits.refusedPlays > 0) {
            --m_habits.refusedPlays;
            std::lock_guard lock(m_lock);
            m_faults.push_back(701);
            return HttpReply{500, SoapFault(701, "Transition not available"), false, {}};
        }
        // The old player must be joined first: Probe assigns a new thread to m_player, and
        // assigning over a joinable std::thread ends the program.
        StopPlayer(false);
        Probe();
    }
    return HttpReply{200, SoapResponse(kAvTransportType, action, {}), false, {}};
}

// A Play that comes too early: it stops the current player, opens the stream, reads a little and
// hangs up. This runs on the control thread, so the answer to Play comes after the hang-up.
void MultiConnectionRenderer::LosePlay() {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    {
        std::lock_guard lock(m_lock);
        ++m_lostPlays;
        // Counted before the URI is parsed or the connection made, so a GET that cannot be sent
        // counts too.
        ++m_gets;
    }
    StopPlayer(false);
    if (!SplitUrl(m_uri, &host, &port, &path)) {
        return;
    }
    RawHttpClient get;
    if (!get.Connect(m_address.c_str(), port, host.c_str()) ||
        !get.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nicy-metadata: 1\r\n\r\n")) {
        return;
    }
    const auto start = Clock::now();
    // Ends with 200 body bytes, a closed connection or after 5 s. The npos test must come first:
    // npos + 200 wraps around to 199 and would look like a header already passed.
    while (Clock::now() - start < std::chrono::seconds(5) && !get.m_closed &&
           (get.HeaderEnd() == std::string::npos || get.m_received.size() < get.HeaderEnd() + kLostPlayBytes)) {
        get.ReadUntilSize(get.m_received.size() + 1, std::chrono::milliseconds(100));
    }
    get.Close();
}

// Returns 0 to accept the URI or the UPnP error code to answer with. The metadata rules come first
// and need no network. Neither text searched for contains a character that XML escapes, so a plain
// find works on the escaped metadata.
int MultiConnectionRenderer::CheckUri(const std::string& uri, const std::string& metadata) {
    if (m_strict.metadataRefused && !metadata.empty()) {
        return 716;
    }
    // The metadata arrives escaped inside the SOAP body.
    if (m_strict.metadataRequired && (metadata.find("DIDL-Lite") == std::string::npos ||
                                      metadata.find("protocolInfo=") == std::string::npos)) {
        return 714;
    }
    if (!m_strict.headFirst && m_strict.sinkTypes.empty()) {
        return 0;
    }
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    if (!SplitUrl(uri, &host, &port, &path)) {
        return 716;
    }
    RawHttpClient client;
    // Only the answer's header is of interest. A GET sent here is not added to m_gets, so
    // StreamGets() covers the GETs of Play alone.
    const std::string request =
        m_strict.headFirst
            ? "HEAD " + path + " HTTP/1.1\r\nHost: " + host + "\r\ngetcontentFeatures.dlna.org: 1\r\nConnection: close\r\n\r\n"
            : "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (m_strict.headFirst) {
        std::lock_guard lock(m_lock);
        ++m_heads;
    }
    if (!client.Connect(m_address.c_str(), port, host.c_str()) || !client.Send(request)) {
        return 716;
    }
    // Asks for one more byte at a time, so it returns to the header test after each arrival. The 5
    // s limit applies to each read, not to the whole loop.
    while (client.HeaderEnd() == std::string::npos && !client.m_closed &&
           client.ReadUntilSize(client.m_received.size() + 1, std::chrono::seconds(5))) {
    }
    // The answer must begin with exactly this version and status, so an HTTP/1.0 answer or a 206
    // is refused as well.
    if (client.HeaderEnd() == std::string::npos || client.m_received.rfind("HTTP/1.1 200", 0) != 0) {
        return 716;
    }
    if (!m_strict.sinkTypes.empty()) {
        // HeaderValue would cut the parameters off, and an entry such as
        // "audio/L16;rate=44100;channels=2" needs them for the comparison.
        const std::string type = HeaderField(client.Headers(), "content-type");
        if (std::none_of(m_strict.sinkTypes.begin(), m_strict.sinkTypes.end(),
                         [&](const std::string& entry) { return SinkTypeTakes(entry, type); })) {
            return 714;
        }
    }
    return 0;
}

// When probing, sends two HEADs and then four GETs one after another, and plays the fourth.
// Otherwise it sends only that last GET. An unusable URI leaves it without a player, and Play is
// still answered with success.
void MultiConnectionRenderer::Probe() {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    if (!SplitUrl(m_uri, &host, &port, &path)) {
        return;
    }
    for (int i = 0; i < (m_probe ? 2 : 0); ++i) {
        RawHttpClient head;
        {
            std::lock_guard lock(m_lock);
            ++m_heads;
        }
        if (head.Connect(m_address.c_str(), port, host.c_str()) &&
            head.Send("HEAD " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
            // Waits up to 5 s for the server to close, so the HEADs of one Play can take 10 s
            // while the control lock is held.
            head.ReadUntilClosed(std::chrono::seconds(5));
        }
    }
    struct Get {
        const char* extraHeaders;
        bool dropAtOnce;
    };
    const Get gets[] = {
        {"Range: bytes=0-\r\n", false},
        {"Range: bytes=0-\r\n", true},
        {"", false},
        {"Range: bytes=0-\r\n", false},  // the one it plays
    };
    // Without probing the index starts at 4 - 1 = 3, the entry that is played.
    for (std::size_t i = m_probe ? 0 : std::size(gets) - 1; i < std::size(gets); ++i) {
        // Each GET has a client of its own, which goes away at the end of its pass unless it is
        // moved into the player thread.
        auto get = std::make_unique<RawHttpClient>();
        {
            std::lock_guard lock(m_lock);
            ++m_gets;
        }
        // A plain one asks HTTP/1.0 so that the body comes without chunk framing; a strict one asks
        // HTTP/1.1, as they do, and relies on the server not to chunk.
        const char* version = m_strict.Any() ? "HTTP/1.1" : "HTTP/1.0";
        if (!get->Connect(m_address.c_str(), port, host.c_str()) ||
            !get->Send("GET " + path + " " + version + "\r\nHost: " + host + "\r\n" + gets[i].extraHeaders +
                       "\r\n")) {
            continue;
        }
        if (gets[i].dropAtOnce) {
            continue;
        }
        // The control thread waits here until the stream gives a few KB.
        const auto start = Clock::now();
        // Only a probing renderer waits here, up to 30 s for each GET. The header test again
        // guards the sum against npos.
        while (m_probe && Clock::now() - start < kGetWait && !get->m_closed &&
               (get->HeaderEnd() == std::string::npos ||
                get->m_received.size() < get->HeaderEnd() + kProbeBytes)) {
            get->ReadUntilSize(get->m_received.size() + 1, std::chrono::milliseconds(100));
        }
        if (i + 1 < std::size(gets)) {
            continue;  // dropped
        }
        // Held while the thread is created, so the player's first pass waits until the flags and
        // records of the previous play are reset and m_player is assigned.
        std::lock_guard state(m_lock);
        m_playing = true;
        m_stopPlayer = false;
        m_stopWhenRead = false;
        m_played.clear();
        m_playedHeaders.clear();
        m_playedPath = path;
        m_receipts.clear();
        m_playStarts.push_back(Clock::now());
        m_player = std::thread([this, client = std::move(get)]() mutable {
            // Body bytes already copied to m_played. It starts at 0 even after the wait above, so
            // bytes received during that wait are taken over on the first pass.
            std::size_t seen = 0;
            for (;;) {
                {
                    std::lock_guard lock(m_lock);
                    const std::size_t bodyStart = client->HeaderEnd();
                    // Tested only until body bytes have been copied, and before the copying below,
                    // so a refused stream leaves m_played empty.
                    if (bodyStart != std::string::npos && seen == 0 && m_strict.refuseChunked &&
                        HeaderValue(client->Headers(), "transfer-encoding") == "chunked") {
                        ++m_chunkedRefused;  // plays nothing of it
                        m_playing = false;
                        break;
                    }
                    std::size_t n = 0;
                    if (bodyStart != std::string::npos && m_playedHeaders.empty()) {
                        m_playedHeaders = client->Headers();
                    }
                    if (bodyStart != std::string::npos && client->m_received.size() > bodyStart + seen) {
                        // With a 150-byte header and 1174 bytes received, the first pass takes
                        // 1024. At 1474 received, the next takes 1474 - 150 - 1024 = 300.
                        n = client->m_received.size() - bodyStart - seen;
                        m_played.append(client->m_received, bodyStart + seen, n);
                        m_receipts.emplace_back(Clock::now(), n);
                        seen += n;
                    }
                    const bool readReturned = n > 0 || client->m_closed;
                    // m_stopPlayer ends playback whatever the stream does. m_stopWhenRead ends it
                    // only once data has come or the connection has closed, so on a stalled stream
                    // that kind of Stop keeps waiting.
                    if (m_stopPlayer || client->m_closed || (m_stopWhenRead && readReturned)) {
                        m_playing = false;
                        m_stoppedAt = Clock::now();
                        break;
                    }
                }
                // A limit of 0 turns this habit off. Once reading has ceased no new bytes turn up,
                // so from here only m_stopPlayer can end the loop.
                if (m_habits.stopsReadingAfter != 0 && seen >= m_habits.stopsReadingAfter) {
                    // It no longer reads: the connection stays open, its buffers fill.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                // Called without m_lock, so accessors are not held up by the network. The 50 ms
                // limit bounds how long a stop flag goes unseen.
                client->ReadUntilSize(client->m_received.size() + 1, std::chrono::milliseconds(50));
            }
            client->Close();
        });
    }
}

// Sets one of the two flags, waits for the player to end and marks it as not playing. m_player
// itself is not guarded by m_lock, so callers hold m_control. Calling it with no player running is
// harmless, as Probe clears both flags before the next one starts.
void MultiConnectionRenderer::StopPlayer(bool waitForRead) {
    {
        std::lock_guard lock(m_lock);
        (waitForRead ? m_stopWhenRead : m_stopPlayer) = true;
    }
    // The lock above is released by now. Joining with it held would deadlock, since the player
    // needs it to see the flag.
    if (m_player.joinable()) {
        m_player.join();
    }
    std::lock_guard lock(m_lock);
    m_playing = false;
}

std::vector<MultiConnectionRenderer::Action> MultiConnectionRenderer::Actions() const {
    std::lock_guard lock(m_lock);
    return m_actions;
}

std::vector<std::string> MultiConnectionRenderer::ActionNames() const {
    std::vector<std::string> names;
    // Actions() locks and returns a copy. Taking m_lock here as well would deadlock, because the
    // mutex is not recursive.
    for (const Action& a : Actions()) {
        names.push_back(a.name);
    }
    return names;
}

// Counts attempts, including lost Plays and failed connections. A probing Play with a usable URI
// adds four.
int MultiConnectionRenderer::StreamGets() const {
    std::lock_guard lock(m_lock);
    return m_gets;
}

// The error codes OnControl answered with, in order. The 401 for GetProtocolInfo comes from the
// fake and is not among them.
std::vector<int> MultiConnectionRenderer::Faults() const {
    std::lock_guard lock(m_lock);
    return m_faults;
}

int MultiConnectionRenderer::ChunkedRefused() const {
    std::lock_guard lock(m_lock);
    return m_chunkedRefused;
}

// Adds the two HEADs of a probing Play and the one that headFirst sends when a URI is set.
int MultiConnectionRenderer::StreamHeads() const {
    std::lock_guard lock(m_lock);
    return m_heads;
}

int MultiConnectionRenderer::LostPlays() const {
    std::lock_guard lock(m_lock);
    return m_lostPlays;
}

// Taken when the last GET is handed to the player, after any probing, so it is later than the time
// of the same Play in Actions().
std::vector<MultiConnectionRenderer::Clock::time_point> MultiConnectionRenderer::PlayStarts() const {
    std::lock_guard lock(m_lock);
    return m_playStarts;
}

std::string MultiConnectionRenderer::Uri() const {
    std::lock_guard lock(m_lock);
    return m_lastUri;
}

// Belongs to the last accepted URI and is still escaped, as it stood in the SOAP body.
std::string MultiConnectionRenderer::Metadata() const {
    std::lock_guard lock(m_lock);
    return m_lastMetadata;
}

bool MultiConnectionRenderer::Playing() const {
    std::lock_guard lock(m_lock);
    return m_playing;
}

// Set when the player ends through a stop or a closed connection. A refused chunked stream does
// not change it.
MultiConnectionRenderer::Clock::time_point MultiConnectionRenderer::StoppedAt() const {
    std::lock_guard lock(m_lock);
    return m_stoppedAt;
}

// The body as received by the latest player. It stays readable after Stop and is cleared when the
// next player starts.
std::string MultiConnectionRenderer::PlayedBody() const {
    std::lock_guard lock(m_lock);
    return m_played;
}

// Copies the data under the lock and decodes after releasing it, so a long decode does not hold up
// the player. The type comes from the Content-Type header or, when that is missing, from the path.
DecodedAudio MultiConnectionRenderer::PlayedAudio() const {
    std::string body;
    std::string type;
    {
        std::lock_guard lock(m_lock);
        body = m_played;
        type = HeaderField(m_playedHeaders, "content-type");
        if (type.empty()) {
            type = ContentTypeOfPath(m_playedPath);
        }
    }
    return DecodeStream(type, body);
}

// One entry for each piece the player took over, with the time of copying. The sizes add up to the
// length of PlayedBody(). The first piece can include bytes that arrived while Probe was still
// waiting.
std::vector<std::pair<MultiConnectionRenderer::Clock::time_point, std::size_t>>
MultiConnectionRenderer::Receipts() const {
    std::lock_guard lock(m_lock);
    return m_receipts;
}

}  // namespace upnpnet_test
