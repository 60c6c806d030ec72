// The forms of the stream and the capture rates that the user's settings ask for: the global
// form (flags and the config file's top) and each renderer section's.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "http/stream_form.h"
#include "upnp/renderer_settings.h"

// Each form asked, once, the global one first, then the sections' in their order.
std::vector<StreamForm> AskedStreamForms(const ProgramSettings& settings);
// The rates of those forms, once each: the capture's rates. The default rate (the "/as.wav"
// stream's) comes first when it is among them, else the global form's.
std::vector<std::uint32_t> AskedStreamRates(const ProgramSettings& settings);
