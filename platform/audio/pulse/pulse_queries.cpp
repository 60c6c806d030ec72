/*
 * Wraps libpulse's asynchronous requests as blocking calls. A request puts a Reply on its own
 * stack and passes its address to libpulse; the callback fills it on the loop's thread while Await
 * waits, and the result is copied out afterwards. Success takes two things: Await says the
 * operation finished, and Reply::ok says the server's answer was good. On failure the caller's
 * output is left as it was.
 */
#include "platform/audio/pulse/pulse_queries.h"

#include <cstdlib>

namespace platform::pulse {
namespace {

// Lives on the requester's stack, which works because Await does not return with the operation
// still pending: it has finished or been cancelled, so no callback writes to it later.
template <typename T>
struct Reply {
    PulseContext* context;
    T value{};
    bool ok = false;
};

// `user` must point to a Reply<int>, as the cast is unchecked; its value stays unused.
void OnSuccess(pa_context* /*context*/, int success, void* user) {
    static_cast<Reply<int>*>(user)->ok = success != 0;
}

}  // namespace

// Copies the strings because libpulse owns `info` and keeps it valid just for the callback. Null
// strings become empty ones.
void ToSinkFacts(const pa_sink_info& info, SinkFacts* facts) {
    facts->index = info.index;
    facts->name = info.name != nullptr ? info.name : "";
    facts->monitorSource = info.monitor_source_name != nullptr ? info.monitor_source_name : "";
    facts->sampleSpec = info.sample_spec;
    facts->map = info.channel_map;
    facts->volume = info.volume;
    facts->ownerModule = info.owner_module;
    const char* master =
        info.proplist != nullptr ? pa_proplist_gets(info.proplist, "device.master_device") : nullptr;
    facts->masterDevice = master != nullptr ? master : "";
}

bool QueryDefaultSinkName(PulseContext& context, std::string* name) {
    Reply<std::string> reply{&context, {}, false};
    auto callback = [](pa_context* /*c*/, const pa_server_info* info, void* user) {
        auto* r = static_cast<Reply<std::string>*>(user);
        if (info != nullptr && info->default_sink_name != nullptr) {
            r->value = info->default_sink_name;
        }
        // An answer without a default sink still succeeds, with an empty name.
        r->ok = info != nullptr;
    };
    if (!context.Await(pa_context_get_server_info(context.Context(), callback, &reply)) || !reply.ok) {
        return false;
    }
    *name = reply.value;
    return true;
}

// Needs no round trip: libpulse already knows the address it connected to.
bool QueryServerIdentity(PulseContext& context, std::string* identity) {
    if (!context.Alive()) {
        return false;
    }
    const char* address = pa_context_get_server(context.Context());
    *identity = ServerIdentity(address != nullptr ? address : "");
    return true;
}

// The prefixes are removed from the outside in, so the order matters: "user@host {id}unix:/tmp/a"
// becomes "{id}unix:/tmp/a", then "unix:/tmp/a", then "/tmp/a". An address with none of these
// parts passes through unchanged.
std::string ServerIdentity(const std::string& address) {
    std::string text = address;
    // "user@host address", as earlier versions recorded it (neither user nor host has a space).
    if (const std::size_t space = text.find(' '); space != std::string::npos && text.find('@') < space) {
        text = text.substr(space + 1);
    }
    if (!text.empty() && text.front() == '{') {
        // Without a closing brace the text is kept whole.
        const std::size_t close = text.find('}');
        text = close == std::string::npos ? text : text.substr(close + 1);
    }
    const std::string unixPrefix = "unix:";
    if (text.compare(0, unixPrefix.size(), unixPrefix) == 0) {
        text = text.substr(unixPrefix.size());
    }
    if (!text.empty() && text.front() == '/') {
        // Links are resolved so that two paths to one socket compare equal. When the path can't be
        // resolved, for example because the socket is gone, the text stays as it is. realpath
        // allocates the result, hence the free.
        if (char* real = ::realpath(text.c_str(), nullptr); real != nullptr) {
            text = real;
            std::free(real);
        }
    }
    return text;
}

bool QuerySink(PulseContext& context, const std::string& name, SinkFacts* sink) {
    Reply<SinkFacts> reply{&context, {}, false};
    auto callback = [](pa_context* /*c*/, const pa_sink_info* info, int eol, void* user) {
        auto* r = static_cast<Reply<SinkFacts>*>(user);
        // Success is set by the sink's own entry, not by the end of the list, so an unknown name
        // gives false.
        if (eol == 0 && info != nullptr) {
            ToSinkFacts(*info, &r->value);
            r->ok = true;
        }
    };
    if (!context.Await(pa_context_get_sink_info_by_name(context.Context(), name.c_str(), callback, &reply)) ||
        !reply.ok) {
        return false;
    }
    *sink = reply.value;
    return true;
}

// Entries arrive one per callback, and `ok` is set by the end marker alone. A server without sinks
// thus gives true and an empty list, while an error midway (negative eol) discards the entries
// gathered so far.
bool QuerySinks(PulseContext& context, std::vector<SinkFacts>* sinks) {
    Reply<std::vector<SinkFacts>> reply{&context, {}, false};
    auto callback = [](pa_context* /*c*/, const pa_sink_info* info, int eol, void* user) {
        auto* r = static_cast<Reply<std::vector<SinkFacts>>*>(user);
        if (eol == 0 && info != nullptr) {
            SinkFacts facts;
            ToSinkFacts(*info, &facts);
            r->value.push_back(std::move(facts));
        } else if (eol > 0) {
            r->ok = true;
        }
    };
    if (!context.Await(pa_context_get_sink_info_list(context.Context(), callback, &reply)) || !reply.ok) {
        return false;
    }
    *sinks = std::move(reply.value);
    return true;
}

bool QuerySinkInputs(PulseContext& context, std::vector<SinkInputFacts>* inputs) {
    Reply<std::vector<SinkInputFacts>> reply{&context, {}, false};
    auto callback = [](pa_context* /*c*/, const pa_sink_input_info* info, int eol, void* user) {
        auto* r = static_cast<Reply<std::vector<SinkInputFacts>>*>(user);
        if (eol == 0 && info != nullptr) {
            // The values are given in the field order of SinkInputFacts; reordering that struct
            // would silently mix up the three indexes.
            r->value.push_back({info->index, info->sink, info->owner_module, info->corked != 0});
        } else if (eol > 0) {
            r->ok = true;
        }
    };
    if (!context.Await(pa_context_get_sink_input_info_list(context.Context(), callback, &reply)) ||
        !reply.ok) {
        return false;
    }
    *inputs = std::move(reply.value);
    return true;
}

bool SetDefaultSink(PulseContext& context, const std::string& name) {
    // The value is a placeholder for OnSuccess's Reply<int>; the answer is in `ok`.
    Reply<int> reply{&context, {}, false};
    return context.Await(pa_context_set_default_sink(context.Context(), name.c_str(), OnSuccess, &reply)) &&
           reply.ok;
}

bool SetSinkVolume(PulseContext& context, const std::string& name, const pa_cvolume& volume) {
    Reply<int> reply{&context, {}, false};
    return context.Await(pa_context_set_sink_volume_by_name(context.Context(), name.c_str(), &volume,
                                                            OnSuccess, &reply)) &&
           reply.ok;
}

// `index` receives the new module's number, which UnloadModule takes to remove it again.
bool LoadModule(PulseContext& context, const std::string& module, const std::string& arguments,
                std::uint32_t* index) {
    Reply<std::uint32_t> reply{&context, {}, false};
    auto callback = [](pa_context* /*c*/, std::uint32_t idx, void* user) {
        auto* r = static_cast<Reply<std::uint32_t>*>(user);
        r->value = idx;
        // This callback has no success flag; a refused load shows as the invalid index.
        r->ok = idx != PA_INVALID_INDEX;
    };
    if (!context.Await(
            pa_context_load_module(context.Context(), module.c_str(), arguments.c_str(), callback, &reply)) ||
        !reply.ok) {
        return false;
    }
    *index = reply.value;
    return true;
}

bool UnloadModule(PulseContext& context, std::uint32_t index) {
    Reply<int> reply{&context, {}, false};
    return context.Await(pa_context_unload_module(context.Context(), index, OnSuccess, &reply)) && reply.ok;
}

// Both arguments are server indexes, as found in SinkInputFacts::index and SinkFacts::index, not
// names.
bool MoveSinkInput(PulseContext& context, std::uint32_t input, std::uint32_t sink) {
    Reply<int> reply{&context, {}, false};
    return context.Await(
               pa_context_move_sink_input_by_index(context.Context(), input, sink, OnSuccess, &reply)) &&
           reply.ok;
}

}  // namespace platform::pulse
