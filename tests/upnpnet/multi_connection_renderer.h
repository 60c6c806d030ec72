// A fake renderer that takes the stream the way some popular media-center renderers do: for one
// Play it sends two HEADs, then opens four GETs of the stream URL (some with "Range: bytes=0-"),
// drops all but the last after a few KB (one of them before reading anything) and plays the last
// one. Its actions are handled one at a time, as on a single control thread, and Play is answered
// only once those GETs are done: while one of its GETs waits for data, every action waits too.
// Stop waits, as the control thread of such renderers does for their player, until the played
// connection's open read returns: with bytes, or at the end of the stream; then it closes it and is
// answered. A stream that stays open without bytes keeps that Stop waiting. Built with `probe`
// false it is a plain renderer instead (one GET per Play, answered at once), for comparisons.
//
// Strictness knobs (Strictness) make it check what it is given the way strict renderers do, each
// answering as those do: a HEAD before it takes a URL, the stream's type against its sink list, no
// chunked body, metadata it requires or refuses, no presentationURL. A strict one plays its one
// GET as an HTTP/1.1 client.
//
// Run it inside a private network namespace, like FakeRenderer (which serves its description and
// answers its searches).
//
// Threads: the fake's HTTP threads run the actions; a player thread reads the played connection.
// Every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_renderer.h"
#include "stream_decoder.h"

namespace upnpnet_test {

struct RendererStrictness {
    // On SetAVTransportURI, HEAD of the URI with "getcontentFeatures.dlna.org: 1"; 716 unless
    // it is answered 200.
    bool headFirst = false;
    // The stream's Content-Type (of that HEAD, else of a GET closed after its headers) must be
    // one of these, else 714 on SetAVTransportURI; empty: not looked at.
    std::vector<std::string> sinkTypes;
    // A chunked stream body is not played (silence).
    bool refuseChunked = false;
    // 714 on SetAVTransportURI without DIDL-Lite metadata whose <res> carries a protocolInfo.
    bool metadataRequired = false;
    // 716 on SetAVTransportURI with any metadata.
    bool metadataRefused = false;
    // Its description has no presentationURL element.
    bool noPresentationUrl = false;
    // The Sink its ConnectionManager's GetProtocolInfo answers; nullopt: one entry
    // "http-get:*:TYPE:*" per sinkTypes entry, or, with none, a GetProtocolInfo that fails (401).
    // Not a strictness of its own (Any() leaves it out).
    std::optional<std::string> sinkProtocolInfo{};

    bool Any() const {
        return headFirst || !sinkTypes.empty() || refuseChunked || metadataRequired || metadataRefused ||
               noPresentationUrl;
    }
};

// Habits of renderers that the program has to live with.
struct RendererHabits {
    // The first this many Plays are answered with UPnP error 701 and play nothing.
    int refusedPlays = 0;
    // Stop is answered but its player plays on: only the end of its stream ends it.
    bool ignoresStop = false;
    // Its UDN; empty: made from its name.
    std::string udn{};
    // The presentationURL of its description; empty: http://<address>:8080/. Units of one model
    // whose firmware writes a fixed one share it, and so their display name.
    std::string presentationUrl{};
    // How long it waits before answering each search in turn (FakeRenderer::Options).
    std::vector<int> answerDelaysMs{};
    // It answers GetTransportInfo (its AVTransport description has it): TRANSITIONING while it
    // settles, PLAYING while its player plays, STOPPED otherwise.
    bool transportInfo = false;
    // After SetAVTransportURI and after Stop its transport settles for this long; a Play that comes
    // meanwhile is lost, as Rygel's: the GET it opens is closed after the header and a few bytes of
    // audio, and its transport stays STOPPED (the Play is answered all the same).
    int settleMs = 0;
    // Its player stops reading once it has this many bytes (0: never); the connection stays open.
    std::size_t stopsReadingAfter = 0;
    // How long its SetAVTransportURI takes to be answered (a slow renderer, or its metadata retry).
    int uriAnswerDelayMs = 0;
};

class MultiConnectionRenderer {
public:
    using Clock = std::chrono::steady_clock;
    using Strictness = RendererStrictness;
    using Habits = RendererHabits;
    struct Action {
        std::string name;
        Clock::time_point at;
    };

    // `address`: where it serves and where its stream connections come from; `name`: its friendly
    // name, from which its UDN is made too. With `probe` false it behaves like a plain renderer
    // instead: Play opens one GET, plays it and is answered at once.
    // `strictness`: what it checks, as strict renderers do. `port`: its control port (0: any free
    // one), for a renderer that comes back where it was. `habits`: see RendererHabits.
    MultiConnectionRenderer(const std::string& address, const std::string& name, bool probe = true,
                            Strictness strictness = {}, std::uint16_t port = 0, Habits habits = {});
    ~MultiConnectionRenderer();
    MultiConnectionRenderer(const MultiConnectionRenderer&) = delete;
    MultiConnectionRenderer& operator=(const MultiConnectionRenderer&) = delete;

    bool Start(std::string* error);

    std::vector<Action> Actions() const;
    std::vector<std::string> ActionNames() const;
    int StreamGets() const;
    int StreamHeads() const;
    // Requests of `method` to `path` (its other services' control paths are /<service>/control).
    int CountRequests(const std::string& method, const std::string& path) const {
        return m_fake.CountRequests(method, path);
    }
    // The UPnP error codes it answered actions with, in order.
    std::vector<int> Faults() const;
    // Stream answers it refused to play because they came chunked.
    int ChunkedRefused() const;
    // The URI of the last SetAVTransportURI (empty before one).
    std::string Uri() const;
    // The metadata that came with it, as the SOAP body carried it (escaped).
    std::string Metadata() const;
    // Plays it lost while it settled (RendererHabits::settleMs).
    int LostPlays() const;
    // The moments its Plays were answered and started playing (not those it lost).
    std::vector<Clock::time_point> PlayStarts() const;
    std::size_t Searches() const { return m_fake.Searches().size(); }
    std::vector<Clock::time_point> AnswerTimes() const { return m_fake.AnswerTimes(); }
    std::uint16_t Port() const { return m_fake.Port(); }
    bool Playing() const;
    // When the player last stopped (an epoch time before it ever did).
    Clock::time_point StoppedAt() const;
    // The body the played connection received so far (WAV header and audio), and when each piece
    // came.
    std::string PlayedBody() const;
    // That body decoded as the player would, by the Content-Type of its response (or, without
    // one, by the URL's path).
    DecodedAudio PlayedAudio() const;
    std::vector<std::pair<Clock::time_point, std::size_t>> Receipts() const;

private:
    HttpReply OnControl(const RecordedRequest& request);
    // The UPnP error a strict renderer answers SetAVTransportURI with (0: it takes the URI).
    int CheckUri(const std::string& uri, const std::string& metadata);
    void Probe();
    // A Play lost while the transport settles: a GET read up to a little audio, then closed.
    void LosePlay();
    // Ends the player; with `waitForRead`, only once its open read returns (bytes or the end).
    void StopPlayer(bool waitForRead);

    FakeRenderer m_fake;
    std::string m_address;
    bool m_probe;
    Strictness m_strict;
    Habits m_habits;  // refusedPlays counts down under m_control
    std::mutex m_control;  // one action at a time, as on the renderer's control thread
    std::string m_uri;     // the URI of the last SetAVTransportURI; only under m_control

    mutable std::mutex m_lock;
    std::vector<Action> m_actions;
    int m_gets = 0;
    int m_heads = 0;
    std::vector<int> m_faults;
    int m_chunkedRefused = 0;
    std::string m_lastUri;
    std::string m_lastMetadata;
    bool m_playing = false;
    std::string m_played;
    std::string m_playedHeaders;  // the played response's header block
    std::string m_playedPath;     // the path its GET asked for
    std::vector<std::pair<Clock::time_point, std::size_t>> m_receipts;

    std::thread m_player;  // started and joined under m_control
    bool m_stopPlayer = false;    // under m_lock: the player ends now
    bool m_stopWhenRead = false;  // under m_lock: the player ends once its read returns
    Clock::time_point m_stoppedAt{};
    Clock::time_point m_settledAt{};  // under m_control: when its transport has settled
    int m_lostPlays = 0;
    std::vector<Clock::time_point> m_playStarts;
};

}  // namespace upnpnet_test
