// Figures of a device search with the real UPnP service against fake renderers on loopback, in a
// network namespace of its own (run as root; nothing leaves the namespace):
//  - how long after a renderer's answer the search returns it (the rest of the window plus the
//    description fetch), for a renderer answering at once and one answering just before the
//    window closes;
//  - the cost of one search (wall time and CPU time of the searching thread) with 1 and with 20
//    renderers.
// Usage: upnp_search_bench [window-ms] [runs]   (defaults: the program's window, 3 runs)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_renderer.h"
#include "net_namespace.h"
#include "platform/text.h"
#include "platform/upnp.h"
#include "platform/upnp/real_upnp_system.h"

using namespace platform;
using namespace upnpnet_test;
using Clock = std::chrono::steady_clock;

namespace {

double ThreadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

struct SearchResult {
    long found = -1;
    Clock::time_point start;
    Clock::time_point end;
    double cpuMs = 0;
};

SearchResult RunSearch(IUpnpSystem& system) {
    SearchResult result;
    std::shared_ptr<IUPnPDeviceFinder> finder;
    system.CreateDeviceFinder(&finder);
    std::shared_ptr<IUPnPDevices> devices;
    const double cpu = ThreadCpuMs();
    result.start = Clock::now();
    const HRESULT hr = finder->FindByType(u"urn:schemas-upnp-org:device:MediaRenderer:1", 0, &devices);
    result.end = Clock::now();
    result.cpuMs = ThreadCpuMs() - cpu;
    if (Succeeded(hr) && devices) {
        devices->get_Count(&result.found);
    }
    return result;
}

std::vector<std::unique_ptr<FakeRenderer>> StartRenderers(int count, int answerDelayMs) {
    std::vector<std::unique_ptr<FakeRenderer>> fakes;
    for (int i = 0; i < count; ++i) {
        FakeRenderer::Options options;
        options.address = "127.0.1." + std::to_string(10 + i);
        options.root = StandardRenderer("Renderer " + std::to_string(i), "uuid:bench-" + std::to_string(i));
        options.answerDelayMs = answerDelayMs;
        fakes.push_back(std::make_unique<FakeRenderer>(options));
        std::string error;
        if (!fakes.back()->Start(&error)) {
            std::fprintf(stderr, "fake renderer: %s\n", error.c_str());
            std::exit(1);
        }
    }
    return fakes;
}

// Time from the renderer's answer to the first search datagram of this search (it answers
// `delayMs` after it) to the search's return. Answers to a previous search's later datagrams are
// not counted.
double AnswerToReturnMs(const FakeRenderer& fake, const SearchResult& r, int delayMs) {
    const auto earliest = r.start + std::chrono::milliseconds(std::max(delayMs - 50, 0));
    for (const auto& t : fake.AnswerTimes()) {
        if (t >= earliest && t <= r.end) {
            return Ms(r.end - t);
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    platform::upnp::UpnpNetworkOptions options;
    if (argc > 1) {
        options.searchWindowMs = static_cast<std::uint32_t>(std::atoi(argv[1]));
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    PrivateNetwork net;
    if (!net.Ok()) {
        std::fprintf(stderr, "%s\n", net.Error().c_str());
        return 1;
    }
    platform::upnp::CRealUpnpSystem system(options);
    std::printf("search window %u ms, MX %u, %d sends %u ms apart, %d runs per figure\n",
                options.searchWindowMs, options.mx, options.searchSends, options.sendIntervalMs, runs);

    std::printf("\nanswer to return (window rest + description fetch):\n");
    for (const int delay : {0, static_cast<int>(options.searchWindowMs) - 150}) {
        auto fakes = StartRenderers(1, std::max(delay, 0));
        std::vector<double> latency, afterWindow;
        for (int i = 0; i < runs; ++i) {
            const SearchResult r = RunSearch(system);
            latency.push_back(AnswerToReturnMs(*fakes[0], r, delay));
            afterWindow.push_back(Ms(r.end - r.start) - options.searchWindowMs);
        }
        std::printf(
            "  renderer answering after %5d ms: answer->return %8.1f ms (median), return %6.1f ms after "
            "the window closed\n",
            std::max(delay, 0), Median(latency), Median(afterWindow));
    }

    std::printf("\ncost of one search:\n");
    for (const int count : {1, 20}) {
        auto fakes = StartRenderers(count, 0);
        std::vector<double> wall, cpu;
        long found = 0;
        for (int i = 0; i < runs; ++i) {
            const SearchResult r = RunSearch(system);
            wall.push_back(Ms(r.end - r.start));
            cpu.push_back(r.cpuMs);
            found = r.found;
        }
        int fetches = 0;
        for (const auto& f : fakes) {
            fetches += f->CountRequests("GET", "/description.xml");
        }
        std::printf(
            "  %2d renderers: found %2ld, wall %8.1f ms, searching thread CPU %6.2f ms (medians), "
            "%d description fetches in %d searches\n",
            count, found, Median(wall), Median(cpu), fetches, runs);
    }
    return 0;
}
