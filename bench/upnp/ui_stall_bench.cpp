// How long the UI thread waits while the current renderer's control endpoint never answers: the
// real control point, discovery thread and supervisor against two fake renderers on loopback in a
// network namespace of its own (run as root; nothing leaves the namespace), with the program's
// action time-out (4 s) and a server restart that takes its 1000-ms pause.
//  - refresh: the longest GetRendererList call (what the dialog's timer does) while the supervisor
//    keeps restarting and starting the hung renderer;
//  - a refresh that lost the hung current renderer and makes the healthy one current (the dialog's
//    steps: StopStreaming keeping the supervisor, SelectRenderer, StartSupervisor);
//  - the user's own actions: moving the volume slider on the hung renderer (SetVolume), and picking
//    the healthy one (the dialog's steps: StopStreaming keeping the supervisor, SelectRenderer,
//    StartSupervisor;
//    the dialog reads the new renderer's volume on a helper thread);
//  - what the hung renderer was sent, in order, and whether a Play reached it after each switch.
// Usage: ui_stall_bench [seconds-of-refresh]   (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "fake_renderer.h"
#include "net_namespace.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/upnp/real_upnp_system.h"
#include "upnp/control_point.h"

using namespace upnpnet_test;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

class BenchApp final : public CSonvellerApp {
public:
    bool RestartHttpServer() override {
        platform::Sleep(1000);  // the restart's own pause; no daemon is needed here
        return true;
    }
};

std::unique_ptr<FakeRenderer> StartRenderer(const std::string& address, const std::string& name, bool hung) {
    FakeRenderer::Options options;
    options.address = address;
    options.root = StandardRenderer(name, "uuid:" + name);
    auto fake = std::make_unique<FakeRenderer>(options);
    if (hung) {
        for (const char* path : {"/AVTransport/control", "/RenderingControl/control"}) {
            fake->SetHandler(path, [](const RecordedRequest&) { return HttpReply{200, "", true, {}}; });
        }
    }
    std::string error;
    if (!fake->Start(&error)) {
        std::fprintf(stderr, "fake renderer: %s\n", error.c_str());
        std::exit(1);
    }
    return fake;
}

// The actions `fake` was sent, as "Action@ms" (ms after `since`).
std::vector<std::pair<std::string, double>> Actions(const FakeRenderer& fake) {
    std::vector<std::pair<std::string, double>> actions;
    for (const RecordedRequest& r : fake.Requests()) {
        const auto it = r.headers.find("soapaction");
        if (it != r.headers.end()) {
            const std::size_t hash = it->second.find('#');
            std::string action = it->second.substr(hash + 1);
            action.erase(std::remove(action.begin(), action.end(), '"'), action.end());
            actions.emplace_back(action, 0.0);
        }
    }
    return actions;
}

// Prints what `fake` was sent since the start, marking the first action after a switch.
void PrintSent(const FakeRenderer& fake, std::size_t sentBeforeSwitch) {
    const auto sent = Actions(fake);
    std::printf("  hung renderer was sent:");
    bool playAfterSwitch = false;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        std::printf("%s %s", i == sentBeforeSwitch ? " |" : "", sent[i].first.c_str());
        playAfterSwitch = playAfterSwitch || (i >= sentBeforeSwitch && sent[i].first == "Play");
    }
    std::printf("\n  its last action: %s; a Play after the switch (|): %s\n",
                sent.empty() ? "none" : sent.back().first.c_str(), playAfterSwitch ? "yes" : "no");
}

// Times `steps`, a switch from the hung renderer to the healthy one, and prints it as `what` (with
// `decimals` decimals); then lets the switch's background work run for 10 s and prints what the hung
// renderer was sent, marking where the switch began.
template <typename Steps>
void TimeSwitch(const FakeRenderer& hungFake, const char* what, int decimals, Steps steps) {
    const std::size_t sentBeforeSwitch = Actions(hungFake).size();
    const auto t0 = Clock::now();
    steps();
    std::printf("  %s: %.*f ms\n", what, decimals, Ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    PrintSent(hungFake, sentBeforeSwitch);
}

RendererPtr Find(const RendererList& list, const std::string& name) {
    for (const RendererPtr& r : list) {
        if (platform::Narrow(r->GetDisplayName()).rfind(name, 0) == 0) {
            return r;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    PrivateNetwork net;
    if (!net.Ok()) {
        std::fprintf(stderr, "%s\n", net.Error().c_str());
        return 1;
    }
    platform::upnp::UpnpNetworkOptions options;
    platform::upnp::CRealUpnpSystem system(options);
    platform::SetUpnpSystem(&system);
    auto hungFake = StartRenderer("127.0.1.20", "Hung", true);
    auto healthyFake = StartRenderer("127.0.1.21", "Healthy", false);

    CPcmRingBuffer ring(4096);
    ring.m_bIdle = 0;  // audio plays throughout
    g_pRingBuffer = &ring;
    BenchApp app;
    {
        CUpnpControlPoint cp;
        if (!cp.Init()) {
            std::fprintf(stderr, "control point: Init failed\n");
            return 1;
        }
        cp.m_pApp = &app;
        cp.m_hDiscoveryThread = platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, &cp);
        cp.StartSupervisor();
        cp.SetLocalAddress(u"127.0.0.1");

        RendererPtr hung, healthy;
        const auto findBy = Clock::now() + std::chrono::seconds(20);
        while ((hung == nullptr || healthy == nullptr) && Clock::now() < findBy) {
            bool changed = false;
            const RendererList list = cp.GetRendererList(changed);
            hung = Find(list, "Hung");
            healthy = Find(list, "Healthy");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (hung == nullptr || healthy == nullptr) {
            std::fprintf(stderr, "the renderers were not found\n");
            return 1;
        }
        cp.StopStreaming();
        cp.SelectRenderer(hung);
        cp.StartSupervisor();

        std::printf("action time-out %u ms; %d s of refreshes every 20 ms with the hung renderer current\n",
                    options.actionTimeoutMs, seconds);
        double longestRefresh = 0;
        long refreshes = 0;
        const auto refreshUntil = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < refreshUntil) {
            const auto t0 = Clock::now();
            bool changed = false;
            cp.GetRendererList(changed);
            longestRefresh = std::max(longestRefresh, Ms(Clock::now() - t0));
            ++refreshes;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::printf("  refresh (GetRendererList): longest %.2f ms over %ld calls\n", longestRefresh, refreshes);

        const auto t0 = Clock::now();
        hung->SetVolume(30);
        std::printf("  volume slider on the hung renderer (SetVolume): %.0f ms\n", Ms(Clock::now() - t0));

        // A refresh that no longer lists the hung renderer: the first listed one becomes current.
        TimeSwitch(*hungFake,
                   "refresh that makes the healthy renderer current (StopStreaming keeping the supervisor"
                   " .. StartSupervisor)",
                   2, [&] {
                       cp.StopStreaming(false);
                       cp.SelectRenderer(healthy);
                       cp.StartSupervisor();
                   });

        // Back to the hung renderer, then the user picks the healthy one while an action is under way;
        // the background Stop to the hung renderer and the healthy one's start run after the pick.
        cp.StopStreaming();
        cp.SelectRenderer(hung);
        cp.StartSupervisor();
        std::this_thread::sleep_for(std::chrono::seconds(6));
        TimeSwitch(*hungFake,
                   "pick of the healthy renderer (StopStreaming keeping the supervisor .. StartSupervisor)", 0,
                   [&] {
                       cp.StopStreaming(false);
                       cp.SelectRenderer(healthy);
                       cp.StartSupervisor();
                   });
        std::printf("  healthy renderer was sent:");
        for (const auto& a : Actions(*healthyFake)) {
            std::printf(" %s", a.first.c_str());
        }
        std::printf("\n");
    }
    g_pRingBuffer = nullptr;
    platform::SetUpnpSystem(nullptr);
    return 0;
}
