// On PulseAudio: a remap sink put in front of the speakers for the time of a loopback capture.
//
// PulseAudio applies a software sink volume (every null or virtual sink, and hardware sinks asked
// for more attenuation than their mixer has, the lowest step included) before the sink's monitor,
// so a monitor recorded while the speakers are turned down carries the turned-down mix. The remap
// sink "sonvelle_loopback_<pid>_<n>" plays into the speakers with the same format and clock, is made
// the default sink, and takes over the streams that played to the speakers; its monitor carries
// the mix at the level the applications play it, whatever the speakers' own volume. (PipeWire
// takes its monitors before the sink volume and needs none of this.)
//
// Undo (the destructor) puts the speakers back as the default sink (when our sink still is the
// default: a choice the user made meanwhile stands) and unloads the remap sink, whereupon the
// server moves its streams to the default sink. A redirect left behind by a process that no longer
// runs is undone the same way before a new one is made.
//
// When the server refuses the module, the capture records the speakers' own monitor instead (full
// level as long as the speakers are not turned down, and the application leaves them up then).
// Making the redirect, or failing to, is said in one line on stderr.
//
// Threads: made and destroyed on the owner's thread with the connection's lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/pulse/pulse_queries.h"

namespace platform::pulse {

class SpeakerRedirect {
public:
    static constexpr const char* kNamePrefix = "sonvelle_loopback_";

    // Puts a redirect in front of `speakers`. Null when it could not be made (nothing is left changed).
    static std::unique_ptr<SpeakerRedirect> Create(PulseContext& context, const SinkFacts& speakers);
    ~SpeakerRedirect();
    SpeakerRedirect(const SpeakerRedirect&) = delete;
    SpeakerRedirect& operator=(const SpeakerRedirect&) = delete;

    const SinkFacts& Sink() const { return m_sink; }
    std::uint32_t Module() const { return m_module; }

    // From now on no redirect is made (the process is ending; any thread).
    static void ForbidNew();

    // Undoes redirects of processes that no longer run (`includeOwn`: this process's too, when it
    // is about to end without its destructors running; `endedProcess`: that one's too, ended but
    // maybe not reaped yet).
    static void RemoveStale(PulseContext& context, bool includeOwn = false, long endedProcess = 0);

private:
    SpeakerRedirect(PulseContext& context, std::string speakers, std::uint32_t module)
        : m_context(context), m_speakers(std::move(speakers)), m_module(module) {}

    PulseContext& m_context;
    std::string m_speakers;
    std::uint32_t m_module;
    SinkFacts m_sink;
};

}  // namespace platform::pulse
