// The streaming soak as a program: sound server -> capture engine -> ring -> HTTP server -> client,
// every client byte checked against the ring, RSS every 10 s. Run it on a private sound server and
// with only loopback, e.g. (as root):
//   unshare -n bash -c 'ip link set lo up;
//     scripts/soundserver.sh run pulseaudio -- build-release/bench/soak/stream_soak 3600'
// scripts/soak.sh [minutes] does that. Exit status 0 when the stream was exact, 1 when not, 2 when
// the run could not be set up. SIGINT or SIGTERM end the run early, with its figures.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "bench/soak/stream_soak.h"

namespace {

std::atomic<bool> s_stop{false};

void OnSignal(int) {
    s_stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    soak::SoakOptions options;
    options.seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    options.progressSeconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    if (options.seconds <= 0) {
        std::fprintf(stderr, "usage: stream_soak [seconds=120] [progress every s=60]\n");
        return 64;
    }
    options.stop = &s_stop;
    soak::SoakFigures figures;
    const bool ran = soak::RunStreamSoak(options, &figures);
    soak::PrintFigures(figures);
    std::fflush(stdout);
    if (!ran) {
        return 2;
    }
    return soak::StreamExact(figures) ? 0 : 1;
}
