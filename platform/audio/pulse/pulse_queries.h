// Synchronous requests to the sound server, for the owner's thread (never the loop's).
//
// Every function is called with the connection's lock held, waits at most PulseContext::kTimeoutMs
// and returns false when the request failed, timed out or the connection is gone.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/pulse/pulse_context.h"

namespace platform::pulse {

struct SinkFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string monitorSource;
    pa_sample_spec sampleSpec{};
    pa_channel_map map{};
    pa_cvolume volume{};
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    std::string masterDevice;  // property device.master_device (filter and remap sinks), else empty
};

struct SinkInputFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t ownerModule = PA_INVALID_INDEX;
    bool corked = false;
};

bool QueryDefaultSinkName(PulseContext& context, std::string* name);
// Which server this is: the address connected to, as ServerIdentity spells it. The server's host
// name is no part of it: a host renamed while the server runs (a DHCP-given name, hostnamectl)
// stays the same server. Nor is the server's cookie, which is new at each of its starts.
bool QueryServerIdentity(PulseContext& context, std::string* identity);
// One spelling of a server address: without a "{machine id}" or "unix:" prefix, a local socket's
// path without links. An identity of an earlier version ("user@host address") gives its address.
std::string ServerIdentity(const std::string& address);
bool QuerySink(PulseContext& context, const std::string& name, SinkFacts* sink);
bool QuerySinks(PulseContext& context, std::vector<SinkFacts>* sinks);
bool QuerySinkInputs(PulseContext& context, std::vector<SinkInputFacts>* inputs);

bool SetDefaultSink(PulseContext& context, const std::string& name);
bool SetSinkVolume(PulseContext& context, const std::string& name, const pa_cvolume& volume);
bool LoadModule(PulseContext& context, const std::string& module, const std::string& arguments,
                std::uint32_t* index);
bool UnloadModule(PulseContext& context, std::uint32_t index);
bool MoveSinkInput(PulseContext& context, std::uint32_t input, std::uint32_t sink);

// Fills `facts` from a sink description (callbacks of sink queries).
void ToSinkFacts(const pa_sink_info& info, SinkFacts* facts);

}  // namespace platform::pulse
