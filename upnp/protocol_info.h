// What a renderer says it takes, and the form of the stream it gets for it.
//
// A renderer's ConnectionManager answers GetProtocolInfo with a Sink list: comma-separated
// protocolInfo entries "protocol:network:contentFormat:additionalInfo" (a comma inside an entry is
// written "\,"), for example "http-get:*:audio/L16;rate=44100;channels=2:*". A list takes a form
// when one of its http-get entries (or "*") names the form's MIME type or an alias of it
// (audio/wav, audio/x-wav, audio/wave, audio/vnd.wave; audio/flac, audio/x-flac; audio/L16 with
// the form's rate or none, and two channels or none), or a wildcard ("*", "*/*", "audio/*").
// Types and parameter names are compared without regard to case.
//
// The list comes from the network: only its first kMaxSinkListBytes and kMaxSinkEntries entries
// are looked at.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/stream_form.h"

constexpr std::size_t kMaxSinkListBytes = 64 * 1024;
constexpr std::size_t kMaxSinkEntries = 512;

struct ProtocolInfoEntry {
    std::string protocol;  // lower case: "http-get", "*", ...
    std::string mimeType;  // lower case, without parameters: "audio/l16", "audio/*", "*"
    std::vector<std::pair<std::string, std::string>> parameters;  // lower-case names, trimmed values
};

// The entries of a Sink list, in order; malformed entries (fewer than three fields) are left out.
std::vector<ProtocolInfoEntry> ParseSinkProtocolInfo(std::string_view list);

bool SinkTakes(const std::vector<ProtocolInfoEntry>& sink, const StreamForm& form);

struct StreamFormChoice {
    StreamForm form;
    bool fellBack = false;  // the list does not take the asked form: `form` is another that it takes
};

// The form a renderer gets when `asked` is what its settings ask and `sinkList` its Sink list
// (nullopt: it has no ConnectionManager, or gave no answer). The asked form when the list takes it,
// when there is no list, and when the list takes none of the forms at the asked rate (it may be
// incomplete: the asked form is tried). Otherwise the first the list takes of WAV, FLAC and L16, at
// the asked rate: a list without WAV but with FLAC gets FLAC.
StreamFormChoice ChooseStreamForm(const StreamForm& asked, const std::optional<std::string>& sinkList);
