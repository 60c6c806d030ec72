// What the program changes on the PC's speakers, as facts that outlive the process: which sink was
// turned down (by its name, which stays the same across server restarts), its exact channel
// volumes, the user's default sink, and the redirect sinks put in front of it.
//
// ReadSpeakerState reads the default playback device as it is now (behind a redirect of ours, the
// speakers it plays into) and names the server it was read on (by its address: what stays the same
// while the server runs and across its restarts, whatever the host is called meanwhile). TurnSpeakersDown steps the named
// sink (never whatever is the default by then) and says the level it left. RestoreSpeakerState
// puts a state back only where it is still as this program left it: on the same server (a state
// without a server counts as this server's: the run's own end passes none), and with
// the sink still at the level the program left (when known; else the user changed it since). Then: the exact volume onto the named
// sink, whatever the default is by now, and, when a redirect of a process that no longer runs is
// left (or the server has no default), the default back onto the recorded sink with the leftover
// redirects removed. TurningDownSilencesCapture tells whether turning a sink down would also turn
// down what the loopback capture records (a server whose monitors follow the sink volume, with no
// redirect of this process in front of the sink).
//
// Each call opens its own connection to the session's sound server. Threads: any, one call at a
// time per caller; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct SpeakerState {
    std::string sink;                    // the turned-down sink
    std::vector<std::uint32_t> volume;   // its channel volumes, 65536 = 100 %
    std::string defaultSink;             // the user's default sink
    std::vector<std::string> redirects;  // redirect sinks in front of it when it was read
    std::string server;                  // the sound server it was read on: its address (an
                                         // earlier version's "user@host address" counts by its address)
    std::string machine;                 // the machine's id (filled by the record's owner)
    std::vector<std::uint32_t> left;     // the volume the program left on the sink; empty: not known
};

// False when no server answers or there is no default sink.
bool ReadSpeakerState(SpeakerState* state);

// Steps `sink` to `step` (volume_steps.h's scale, the balance kept); `left` gets the volume it has
// then. False when it could not be set.
bool TurnSpeakersDown(const std::string& sink, std::uint32_t step, std::vector<std::uint32_t>* left);

// ChangedSince: the sink is no longer at the level the program left (the user set it since);
// OtherServer: the state was read on another sound server. Neither changes the volume.
enum class RestoreOutcome { Restored, SinkAbsent, NoServer, ChangedSince, OtherServer };
// `dropOwnRedirects`: this process's own redirects are undone too (it is about to end);
// `endedProcess` (0: none): that process's redirects too (it has ended but may not be reaped yet).
RestoreOutcome RestoreSpeakerState(const SpeakerState& state, bool dropOwnRedirects, long endedProcess = 0);

bool TurningDownSilencesCapture(const std::string& sink);

// The volume as a whole percentage of its loudest channel, for messages.
unsigned VolumePercent(const std::vector<std::uint32_t>& volume);

}  // namespace platform
