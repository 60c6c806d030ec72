// What a renderer receives during typical listening: songs with 2-s gaps between them and pauses of
// 10 s, played into the ring at the real rate, with the real HTTP server, control point and
// streaming supervisor, and a fake renderer on loopback in a network namespace of its own (run as
// root; nothing leaves the namespace).
//
// Prints, per renderer kind, the actions and stream connections the renderer received per minute,
// the server restarts, and the ideal: one start sequence (SetAVTransportURI, Stop, Play) per real
// start and one Stop per real stop.
// Usage: listening_actions_bench [plain|multi|both] [cycles]   (defaults: both, 1)
//   plain: one GET per Play, answered at once; multi: two HEADs and four GETs per Play, all but one
//   dropped after a few KB, actions waiting while one of its GETs waits.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "counting_app.h"
#include "multi_connection_renderer.h"
#include "net_namespace.h"
#include "platform/text.h"
#include "tests/support/ring_feeder.h"
#include "platform/upnp/real_upnp_system.h"
#include "upnp/control_point.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;
using Clock = std::chrono::steady_clock;

namespace {

// One cycle: song, 2 s gap, song, 2 s gap, song, 10 s pause, song, 10 s pause (songs of 20 s).
struct Segment {
    bool sound;
    int seconds;
};
const Segment kCycle[] = {{true, 20}, {false, 2}, {true, 20}, {false, 2}, {true, 20},
                          {false, 10}, {true, 20}, {false, 10}};
constexpr int kRealStartsPerCycle = 2;
constexpr int kRealStopsPerCycle = 2;

bool Run(bool probe, int cycles) {
    PrivateNetwork net;
    if (!net.Ok()) {
        std::printf("no private network: %s\n", net.Error().c_str());
        return false;
    }
    MultiConnectionRenderer renderer("127.0.0.2", "Bench Renderer", probe);
    std::string error;
    if (!renderer.Start(&error)) {
        std::printf("fake renderer: %s\n", error.c_str());
        return false;
    }
    platform::upnp::UpnpNetworkOptions options;
    options.searchWindowMs = 700;
    options.mx = 1;
    platform::upnp::CRealUpnpSystem system(options);
    platform::SetUpnpSystem(&system);
    CPcmRingBuffer ring;
    testing_support::RingFeeder player(ring, {.markIdle = true, .startPaused = true});
    CountingApp app;
    g_strAllowedClient.Set(u"127.0.0.2");
    g_pRingBuffer = &ring;
    app.m_hDaemon = StartHttpDaemon();
    auto cp = std::make_unique<CUpnpControlPoint>();
    bool ok = app.m_hDaemon != nullptr && cp->Init();
    if (ok) {
        cp->m_pApp = &app;
        cp->SetLocalAddress(u"127.0.0.1");
        RendererPtr target;
        for (int i = 0; i < 10 && target == nullptr; ++i) {
            cp->FindRenderers(cp->m_strDeviceType.c_str(), cp->m_strManufacturer.c_str());
            bool changed = false;
            const RendererList list = cp->GetRendererList(changed);
            if (!list.empty()) {
                target = list[0];
            }
        }
        ok = target != nullptr && cp->SelectRenderer(target);
    }
    if (!ok) {
        std::printf("setup failed (port 8989 taken, or the renderer not found)\n");
    } else {
        cp->StartSupervisor();
        const auto start = Clock::now();
        for (int c = 0; c < cycles; ++c) {
            for (const Segment& s : kCycle) {
                player.Pause(!s.sound);
                std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
            }
        }
        const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
        cp.reset();  // ends the supervisor before the server and the ring go

        std::map<std::string, int> counts;
        for (const std::string& a : renderer.ActionNames()) {
            ++counts[a];
        }
        int all = 0;
        for (const auto& [name, n] : counts) {
            all += n;
        }
        const int starts = counts["SetAVTransportURI"];
        std::printf("%s renderer, %d cycle(s), %.2f min of listening (%d real starts, %d real stops)\n",
                    probe ? "multi-connection" : "plain", cycles, minutes, kRealStartsPerCycle * cycles,
                    kRealStopsPerCycle * cycles);
        std::printf("  actions received      %3d  (%.1f per minute; ideal %d, %.1f per minute)\n", all,
                    all / minutes, cycles * (3 * kRealStartsPerCycle + kRealStopsPerCycle),
                    cycles * (3 * kRealStartsPerCycle + kRealStopsPerCycle) / minutes);
        std::printf("  start sequences       %3d  (SetAVTransportURI %d, Play %d)\n", starts, starts, counts["Play"]);
        std::printf("  Stop outside a start  %3d\n", counts["Stop"] - starts);
        std::printf("  stream GETs opened    %3d  HEADs %d\n", renderer.StreamGets(), renderer.StreamHeads());
        std::printf("  server restarts       %3d\n", app.m_restarts.load());
    }
    cp.reset();
    StopHttpDaemon(app.m_hDaemon);
    app.m_hDaemon = nullptr;
    g_pRingBuffer = nullptr;
    platform::SetUpnpSystem(nullptr);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc > 1 ? argv[1] : "both";
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 1;
    bool ok = true;
    if (kind == "plain" || kind == "both") {
        ok = Run(false, cycles) && ok;
    }
    if (kind == "multi" || kind == "both") {
        ok = Run(true, cycles) && ok;
    }
    return ok ? 0 : 1;
}
