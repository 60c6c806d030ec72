#include "platform/audio/pulse/speaker_redirect.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/log.h"

namespace platform::pulse {
namespace {

std::atomic<unsigned> g_redirects{0};

// Set once the process is ending without its destructors: no redirect is made after that. Create
// checks before and again after loading its module (unloading it when the flag came meanwhile), so
// a redirect made at the same time is either loaded before the flag (and seen by the caller of
// ForbidNew, who removes it) or undone by Create itself.
std::atomic<bool> g_forbidden{false};

// "sonvelle_loopback_<pid>_<n>": the process that made it, and which of its redirects it is.
std::string NewName() {
    return SpeakerRedirect::kNamePrefix + std::to_string(::getpid()) + "_" + std::to_string(++g_redirects);
}

// The pid in a redirect sink's name, or 0 when the name is not one of ours.
long RedirectOwner(const std::string& name) {
    const std::string prefix = SpeakerRedirect::kNamePrefix;
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    return (end != nullptr && *end == '_' && pid > 0) ? pid : 0;
}

bool ProcessRuns(long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Default back to the speakers (when the redirect still is the default), then unload it.
void Undo(PulseContext& context, const std::string& redirect, const std::string& speakers,
          std::uint32_t module) {
    std::string current;
    if (QueryDefaultSinkName(context, &current) && current == redirect && !speakers.empty()) {
        SetDefaultSink(context, speakers);
    }
    UnloadModule(context, module);
}

}  // namespace

void SpeakerRedirect::RemoveStale(PulseContext& context, bool includeOwn, long endedProcess) {
    std::vector<SinkFacts> sinks;
    if (!QuerySinks(context, &sinks)) {
        return;
    }
    for (const SinkFacts& sink : sinks) {
        const long owner = RedirectOwner(sink.name);
        const bool gone = owner != 0 && (owner == endedProcess || !ProcessRuns(owner) ||
                                         (includeOwn && owner == ::getpid()));
        if (gone && sink.ownerModule != PA_INVALID_INDEX) {
            Undo(context, sink.name, sink.masterDevice, sink.ownerModule);
        }
    }
}

void SpeakerRedirect::ForbidNew() {
    g_forbidden.store(true);
}

std::unique_ptr<SpeakerRedirect> SpeakerRedirect::Create(PulseContext& context, const SinkFacts& speakers) {
    if (g_forbidden.load()) {
        return nullptr;
    }
    RemoveStale(context);
    const std::string name = NewName();
    // Same format, channel map and clock as the speakers (the module's defaults); no remixing.
    const std::string arguments = "sink_name=" + name + " master=" + speakers.name +
                                  " remix=no sink_properties=device.description=Sonvelle";
    std::uint32_t module = PA_INVALID_INDEX;
    if (!LoadModule(context, "module-remap-sink", arguments, &module)) {
        LogLinef(LogPriority::Warning,
                 "no redirect possible in front of the speakers (%s): the server refused "
                 "module-remap-sink (%s)",
                     speakers.name.c_str(), pa_strerror(pa_context_errno(context.Context())));
        return nullptr;
    }
    if (g_forbidden.load()) {
        UnloadModule(context, module);
        return nullptr;
    }
    std::unique_ptr<SpeakerRedirect> redirect(new SpeakerRedirect(context, speakers.name, module));
    if (!QuerySink(context, name, &redirect->m_sink)) {
        return nullptr;  // the destructor unloads the module again
    }
    std::string current;
    if (QueryDefaultSinkName(context, &current) && current == speakers.name) {
        SetDefaultSink(context, name);
    }
    LogLinef(LogPriority::Notice, "redirect %s made in front of the speakers (%s)", name.c_str(),
             speakers.name.c_str());
    std::vector<SinkInputFacts> inputs;
    if (QuerySinkInputs(context, &inputs)) {
        for (const SinkInputFacts& input : inputs) {
            if (input.sink == speakers.index && input.ownerModule != module) {
                MoveSinkInput(context, input.index, redirect->m_sink.index);
            }
        }
    }
    return redirect;
}

SpeakerRedirect::~SpeakerRedirect() {
    if (m_context.Alive()) {
        Undo(m_context, m_sink.name, m_speakers, m_module);
    }
}

}  // namespace platform::pulse
