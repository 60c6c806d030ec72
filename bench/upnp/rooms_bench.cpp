// What each room costs: the program's CPU and resident memory while it streams to 0, 1, 2, 4 and 8
// fake renderers at once, each reading its stream at the stream's rate, with the real HTTP server,
// control point and supervisors, and the ring fed as the capture feeds it (1280 bytes every 10 ms,
// 128000 B/s). The renderers run in a child process, so the figures are the program's alone (its
// feeder included). Run as root; it makes a network namespace of its own and nothing leaves it.
//
// Prints one line per renderer count: CPU in % of one core over the window, wake-ups per second
// (voluntary context switches), resident memory, and the cost of each renderer beyond the first.
// Usage: rooms_bench [seconds] [counts...]   (defaults: 20 s; 0 1 2 4 8)
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/ring_buffer.h"
#include "counting_app.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "multi_connection_renderer.h"
#include "net_namespace.h"
#include "platform/text.h"
#include "platform/upnp/real_upnp_system.h"
#include "upnp/control_point.h"
#include "upnpnet_fixture.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;
using Clock = std::chrono::steady_clock;

namespace {

std::string Address(int i) {
    return "127.0.1." + std::to_string(i + 1);
}
std::string Name(int i) {
    return "Room " + std::to_string(i + 1);
}

// The child: `count` plain renderers (one GET per Play, read at once as it comes, which is the
// stream's rate) until the parent closes `release`.
[[noreturn]] void RunRenderers(int count, int ready, int release) {
    std::vector<std::unique_ptr<MultiConnectionRenderer>> renderers;
    for (int i = 0; i < count; ++i) {
        renderers.push_back(std::make_unique<MultiConnectionRenderer>(Address(i), Name(i), false));
        std::string error;
        if (!renderers.back()->Start(&error)) {
            std::fprintf(stderr, "fake renderer: %s\n", error.c_str());
            _exit(1);
        }
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) {
        _exit(1);
    }
    char ignored = 0;
    while (read(release, &ignored, 1) > 0) {
    }
    renderers.clear();
    _exit(0);
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long VoluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

double ResidentMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

struct Figures {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
    double residentMb = 0;
    bool ok = false;
};

Figures Measure(int count, int seconds) {
    Figures figures;
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
        return figures;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        RunRenderers(count, ready[1], release[0]);
    }
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    if (child < 0 || read(ready[0], &byte, 1) != 1) {
        std::printf("the renderers did not start\n");
        return figures;
    }

    {
        platform::upnp::CRealUpnpSystem system(FastOptions());
        platform::SetUpnpSystem(&system);
        CPcmRingBuffer ring;
        g_pRingBuffer = &ring;
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            std::vector<unsigned char> block(1280, 0);
            auto next = Clock::now();
            while (!stop.load()) {
                ring.Write(block.data(), static_cast<std::int32_t>(block.size()));
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
        CountingApp app;
        app.m_hDaemon = StartHttpDaemon();
        auto cp = std::make_unique<CUpnpControlPoint>();
        if (app.m_hDaemon != nullptr && cp->Init()) {
            cp->m_pApp = &app;
            cp->SetLocalAddress(u"127.0.0.1");
            std::vector<platform::WString> names;
            for (int i = 0; i < count; ++i) {
                names.push_back(platform::Widen(Name(i)));
            }
            cp->m_selection.SetNames(names);
            if (count == 0) {
                cp->m_selection.SetNames({u"Nobody here"});
            }
            cp->StartSupervisor();
            cp->m_hDiscoveryThread = platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, cp.get());
            // Until every renderer takes its stream.
            const auto deadline = Clock::now() + 60s;
            bool all = false;
            while (!all && Clock::now() < deadline) {
                std::this_thread::sleep_for(200ms);
                const auto supervisors = cp->Supervisors();
                all = static_cast<int>(supervisors.size()) == count;
                for (const auto& supervisor : supervisors) {
                    all = all && supervisor->Stream()->GetCounts().audioBytes > 2 * 128000;
                }
            }
            if (all) {
                std::this_thread::sleep_for(3s);
                const double cpuBefore = CpuSeconds();
                const long switchesBefore = VoluntarySwitches();
                const auto start = Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                const double wall = std::chrono::duration<double>(Clock::now() - start).count();
                figures.cpuPercent = 100.0 * (CpuSeconds() - cpuBefore) / wall;
                figures.wakeupsPerSecond = static_cast<double>(VoluntarySwitches() - switchesBefore) / wall;
                figures.residentMb = ResidentMegabytes();
                figures.ok = app.m_restarts.load() == 0;
                if (!figures.ok) {
                    std::printf("(the server was restarted %d times)\n", app.m_restarts.load());
                }
            } else {
                std::printf("not every renderer took its stream within a minute\n");
            }
        }
        cp.reset();
        StopHttpDaemon(app.m_hDaemon);
        stop = true;
        feeder.join();
        g_pRingBuffer = nullptr;
        platform::SetUpnpSystem(nullptr);
    }
    close(release[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    std::vector<int> counts;
    if (argc > 1) {
        seconds = std::atoi(argv[1]);
    }
    for (int i = 2; i < argc; ++i) {
        counts.push_back(std::atoi(argv[i]));
    }
    if (counts.empty()) {
        counts = {0, 1, 2, 4, 8};
    }
    PrivateNetwork net;
    if (!net.Ok()) {
        std::printf("no private network: %s\n", net.Error().c_str());
        return 1;
    }
    std::printf("renderers  cpu %%core  wake-ups/s  RSS MB   per renderer beyond the first\n");
    Figures one;
    for (const int count : counts) {
        const Figures f = Measure(count, seconds);
        if (!f.ok) {
            std::printf("%9d  failed\n", count);
            continue;
        }
        if (count == 1) {
            one = f;
        }
        std::printf("%9d  %9.2f  %10.0f  %6.1f", count, f.cpuPercent, f.wakeupsPerSecond, f.residentMb);
        if (count > 1 && one.ok) {
            std::printf("   %+.3f %%core  %+.2f MB", (f.cpuPercent - one.cpuPercent) / (count - 1),
                        (f.residentMb - one.residentMb) / (count - 1));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
