// A long streaming run through the real chain: a player on the session's sound server plays frames
// stamped with their frame counter, the capture engine records them into the ring, the HTTP server
// on port 8989 serves them as "/as.wav" to a client on loopback. A tap reads the same ring positions
// as the capture thread writes them, and every byte the client receives is compared with the tap's
// record from the client's first byte onwards: zero bytes may be lost, reordered or changed between
// ring and socket. The process's RSS is sampled every 10 s.
//
// The caller points the process at a sound server first (test_audio::SoundServer, or
// scripts/soundserver.sh run) and must not have the HTTP daemon or a capture engine running.
// RunStreamSoak runs on the caller's thread and starts and ends its own threads (player, tap,
// client) before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/soak/stream_check.h"

namespace soak {

struct SoakOptions {
    double seconds = 120.0;
    double progressSeconds = 0.0;             // > 0: print a progress line to stderr this often
    const std::atomic<bool>* stop = nullptr;  // when set, the run ends early (figures as far as it got)
};

struct SoakFigures {
    double seconds = 0.0;           // streaming time measured
    std::uint64_t ringBytes = 0;    // bytes the tap saw written to the ring
    CheckFigures check;             // what the client's bytes were found to be
    std::uint64_t connections = 0;  // "/as.wav" requests made (1 unless the stream stalled)
    std::uint64_t stalls = 0;       // connections that delivered nothing for 2 s
    double maxTapGapMs = 0.0;       // longest pause between two tap passes over the ring
    std::vector<long> rssKb;        // VmRSS every 10 s
    double cpuPercent = 0.0;        // whole process (engine, server, tap, client, player)
    std::string error;              // set when the run could not be set up
};

// False when the run could not be set up (figures.error says why); the figures say whether the
// stream was exact.
bool RunStreamSoak(const SoakOptions& options, SoakFigures* figures);

// True when nothing was lost, reordered, changed or unplaced and the client received bytes.
bool StreamExact(const SoakFigures& figures);

void PrintFigures(const SoakFigures& figures);

}  // namespace soak
