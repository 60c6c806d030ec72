// The speaker state on the session's sound server (PulseAudio, or PipeWire's PulseAudio server).
#include "platform/audio/speaker_state.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/pulse/pulse_queries.h"
#include "platform/audio/pulse/speaker_redirect.h"
#include "platform/audio/pulse/volume_steps.h"

namespace platform {
namespace {

using pulse::PulseContext;

// Matching from position 0 accepts the prefix only at the start of the name, whichever process
// made the redirect; OwnRedirectPrefix narrows this to the current process.
bool IsRedirect(const std::string& name) {
    return name.rfind(pulse::SpeakerRedirect::kNamePrefix, 0) == 0;
}

// Copies just the channels in use, so the vector's size is the channel count that SameLevel and
// RestoreSpeakerState compare.
std::vector<std::uint32_t> Values(const pa_cvolume& volume) {
    return {volume.values, volume.values + volume.channels};
}

// Within the rounding a server applies to what was set (PipeWire keeps volumes as floats); a sink
// whose channel count changed since compares by its loudest channel.
bool SameLevel(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    // Subtracts the smaller from the larger because unsigned values would wrap below zero: 65534
    // and 65536 count as equal, 65533 and 65536 do not.
    auto close = [](std::uint32_t x, std::uint32_t y) { return (x > y ? x - y : y - x) <= 2; };
    if (a.size() != b.size()) {
        return !a.empty() && !b.empty() &&
               close(*std::max_element(a.begin(), a.end()), *std::max_element(b.begin(), b.end()));
    }
    return std::equal(a.begin(), a.end(), b.begin(), close);
}

// The closing underscore ends the pid, so process 12 does not take a redirect of process 123 for
// its own.
std::string OwnRedirectPrefix() {
    return std::string(pulse::SpeakerRedirect::kNamePrefix) + std::to_string(::getpid()) + "_";
}

}  // namespace

// Fills a local state first, so `*state` stays untouched whenever false is returned.
bool ReadSpeakerState(SpeakerState* state) {
    std::shared_ptr<PulseContext> context;
    if (Failed(PulseContext::Connect(&context))) {
        return false;
    }
    PulseContext::Lock lock(*context);
    std::string name;
    pulse::SinkFacts sink;
    if (!pulse::QueryDefaultSinkName(*context, &name) || name.empty() || !pulse::QuerySink(*context, name, &sink)) {
        return false;
    }
    // A redirect disappears with its module, so the state is taken from the speakers behind it:
    // both the name and the facts are replaced by those of its master.
    if (IsRedirect(name) && !sink.masterDevice.empty()) {
        name = sink.masterDevice;
        if (!pulse::QuerySink(*context, name, &sink)) {
            return false;
        }
    }
    SpeakerState read;
    if (!pulse::QueryServerIdentity(*context, &read.server)) {
        return false;
    }
    read.sink = name;
    read.defaultSink = name;
    read.volume = Values(sink.volume);
    std::vector<pulse::SinkFacts> sinks;
    // A failed listing is tolerated: the volume and default sink are still worth keeping, and
    // `redirects` stays empty.
    if (pulse::QuerySinks(*context, &sinks)) {
        for (const pulse::SinkFacts& other : sinks) {
            if (IsRedirect(other.name) && other.masterDevice == name) {
                read.redirects.push_back(other.name);
            }
        }
    }
    *state = std::move(read);
    return true;
}

RestoreOutcome RestoreSpeakerState(const SpeakerState& state, bool dropOwnRedirects, long endedProcess) {
    if (dropOwnRedirects) {
        // Comes before connecting, so the ban holds even when no server answers, and before
        // RemoveStale, which removes what was loaded earlier.
        pulse::SpeakerRedirect::ForbidNew();  // a capture following its sink makes no new one
    }
    std::shared_ptr<PulseContext> context;
    if (Failed(PulseContext::Connect(&context))) {
        return RestoreOutcome::NoServer;
    }
    PulseContext::Lock lock(*context);
    std::string server;
    if (!pulse::QueryServerIdentity(*context, &server)) {
        return RestoreOutcome::NoServer;
    }
    // A state without a recorded server skips this test and is applied to whichever server
    // answered.
    if (!state.server.empty() && pulse::ServerIdentity(state.server) != server) {
        return RestoreOutcome::OtherServer;  // its sinks and redirects are not this server's business
    }
    // Redirects of processes that no longer run go first (default back onto their speakers).
    pulse::SpeakerRedirect::RemoveStale(*context, dropOwnRedirects, endedProcess);
    std::string current;
    pulse::SinkFacts facts;
    const bool haveDefault = pulse::QueryDefaultSinkName(*context, &current) && !current.empty() &&
                             pulse::QuerySink(*context, current, &facts);
    // The saved default is used only when the server has no usable one, so a default chosen
    // meanwhile stands.
    if (!haveDefault && !state.defaultSink.empty() && pulse::QuerySink(*context, state.defaultSink, &facts)) {
        pulse::SetDefaultSink(*context, state.defaultSink);
    }

    pulse::SinkFacts sink;
    // Stale redirects and a missing default have been dealt with by now, even if no volume can be
    // restored. Alive() tells a missing sink from a lost connection.
    if (state.sink.empty() || state.volume.empty() || !pulse::QuerySink(*context, state.sink, &sink)) {
        return context->Alive() ? RestoreOutcome::SinkAbsent : RestoreOutcome::NoServer;
    }
    // `left` is the level TurnSpeakersDown read back. A different level now means someone else set
    // the volume, and theirs is kept; an empty `left` skips the check.
    if (!state.left.empty() && !SameLevel(state.left, Values(sink.volume))) {
        return RestoreOutcome::ChangedSince;
    }
    pa_cvolume volume = sink.volume;
    if (state.volume.size() == sink.volume.channels) {
        for (std::size_t c = 0; c < state.volume.size(); ++c) {
            volume.values[c] = std::min<std::uint32_t>(state.volume[c], PA_VOLUME_MAX);
        }
    } else {
        // The sink has another channel count now (a profile change): its loudest level on every channel.
        const std::uint32_t loudest = *std::max_element(state.volume.begin(), state.volume.end());
        // Saved levels {30000, 40000} on a sink that now has six channels give 40000 on all six.
        pa_cvolume_set(&volume, sink.volume.channels, std::min<std::uint32_t>(loudest, PA_VOLUME_MAX));
    }
    if (!pulse::SetSinkVolume(*context, state.sink, volume)) {
        return context->Alive() ? RestoreOutcome::SinkAbsent : RestoreOutcome::NoServer;
    }
    return RestoreOutcome::Restored;
}

bool TurnSpeakersDown(const std::string& sink, std::uint32_t step, std::vector<std::uint32_t>* left) {
    std::shared_ptr<PulseContext> context;
    if (Failed(PulseContext::Connect(&context))) {
        return false;
    }
    PulseContext::Lock lock(*context);
    pulse::SinkFacts facts;
    // PlanStep may return a remembered exact volume instead of a scaled one. The second query
    // replaces `facts`, so `left` holds what the server reports, rounding included, for the later
    // comparison.
    if (!pulse::QuerySink(*context, sink, &facts) ||
        !pulse::SetSinkVolume(*context, sink, pulse::PlanStep(sink, facts.volume, step)) ||
        !pulse::QuerySink(*context, sink, &facts)) {
        return false;
    }
    *left = Values(facts.volume);
    return true;
}

bool TurningDownSilencesCapture(const std::string& sink) {
    std::shared_ptr<PulseContext> context;
    if (Failed(PulseContext::Connect(&context))) {
        return false;  // no server: turning down changes nothing either
    }
    if (context->IsPipeWire()) {
        return false;  // its monitors are taken before the sink volume
    }
    PulseContext::Lock lock(*context);
    std::vector<pulse::SinkFacts> sinks;
    if (!pulse::QuerySinks(*context, &sinks)) {
        // Without the list a redirect cannot be confirmed, so the cautious answer is given.
        return true;
    }
    const std::string own = OwnRedirectPrefix();
    // Only this process's redirect onto this very sink counts; one made by another process does
    // not change the answer.
    return std::none_of(sinks.begin(), sinks.end(), [&](const pulse::SinkFacts& other) {
        return other.name.rfind(own, 0) == 0 && other.masterDevice == sink;
    });
}

unsigned VolumePercent(const std::vector<std::uint32_t>& volume) {
    std::uint64_t loudest = 0;
    for (std::uint32_t v : volume) {
        loudest = std::max<std::uint64_t>(loudest, v);
    }
    // Adding half of PA_VOLUME_NORM rounds to nearest: 47841 gives 73, where plain division would
    // give 72. The 64-bit product cannot overflow, an empty volume gives 0, and levels above 100 %
    // are not capped.
    return static_cast<unsigned>((loudest * 100 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
}

}  // namespace platform
