/*
 * Turns a Sink list into entries and tests a stream form against them. ChooseStreamForm drives it:
 * the text is cut into entries at commas, each entry into fields at colons, and the content format
 * into a MIME type and parameters at semicolons. EntryTakes then judges the entries one by one,
 * and one match is enough. No state is kept between calls.
 */
#include "upnp/protocol_info.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view Trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The entries of the list, split at commas that are not escaped.
std::vector<std::string_view> SplitEntries(std::string_view list) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    // The index runs one past the end so that the last entry, which no comma closes, is stored
    // too.
    for (std::size_t i = 0; i <= list.size() && entries.size() < kMaxSinkEntries; ++i) {
        // A comma after a backslash belongs to the entry; the backslash stays in the text, as
        // nothing here unescapes it.
        if (i == list.size() || (list[i] == ',' && (i == 0 || list[i - 1] != '\\'))) {
            const std::string_view entry = Trim(list.substr(start, i - start));
            if (!entry.empty()) {
                entries.push_back(entry);
            }
            start = i + 1;
        }
    }
    return entries;
}

bool IsOneOf(const std::string& mime, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return mime == name; });
}

const std::string* Parameter(const ProtocolInfoEntry& entry, const char* name) {
    for (const auto& [key, value] : entry.parameters) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// An absent parameter or "*" sets no limit. Otherwise the whole value must be the number: "44100"
// matches 44100, while "44100Hz" does not, because parsing stops before the end.
bool NumberIs(const std::string* value, std::uint32_t wanted) {
    if (value == nullptr || *value == "*") {
        return true;
    }
    std::uint32_t number = 0;
    const char* end = value->data() + value->size();
    const auto [at, error] = std::from_chars(value->data(), end, number);
    return error == std::errc() && at == end && number == wanted;
}

// Only the protocol and content format decide; the network and fourth field are not looked at. A
// wildcard MIME type is accepted before the format is considered, so for L16 its rate and channels
// go unchecked.
bool EntryTakes(const ProtocolInfoEntry& entry, const StreamForm& form) {
    if (entry.protocol != "http-get" && entry.protocol != "*") {
        return false;
    }
    const std::string& mime = entry.mimeType;
    if (IsOneOf(mime, {"*", "*/*", "audio/*"})) {
        return true;
    }
    switch (form.format) {
        case StreamFormat::Wav:
            return IsOneOf(mime, {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"});
        case StreamFormat::Flac:
            return IsOneOf(mime, {"audio/flac", "audio/x-flac"});
        case StreamFormat::L16:
            return mime == "audio/l16" && NumberIs(Parameter(entry, "rate"), form.rate) &&
                   NumberIs(Parameter(entry, "channels"), 2);
    }
    return false;
}

}  // namespace

std::vector<ProtocolInfoEntry> ParseSinkProtocolInfo(std::string_view list) {
    std::vector<ProtocolInfoEntry> entries;
    // The byte limit may cut the last entry short; what is left of it is parsed like the others.
    for (const std::string_view text : SplitEntries(list.substr(0, kMaxSinkListBytes))) {
        // protocol:network:contentFormat:additionalInfo; only the fourth field may hold colons.
        const std::size_t first = text.find(':');
        const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::size_t third = text.find(':', second + 1);
        // For "http-get:*:audio/L16;rate=44100;channels=2:*" the colons are at 8, 10 and 42, so
        // the format is the 31 characters from 11. Without a third colon it runs to the end.
        const std::string_view format = text.substr(
            second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
        ProtocolInfoEntry entry;
        entry.protocol = Lower(Trim(text.substr(0, first)));
        std::size_t at = format.find(';');
        entry.mimeType = Lower(Trim(format.substr(0, at)));
        // Each round handles the text between the semicolon at `at` and the next one. A piece
        // without "=" is skipped, and the last piece ends the loop by setting `at` to npos.
        while (at != std::string_view::npos) {
            const std::size_t next = format.find(';', at + 1);
            const std::string_view parameter =
                format.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
            const std::size_t equals = parameter.find('=');
            if (equals != std::string_view::npos) {
                entry.parameters.emplace_back(Lower(Trim(parameter.substr(0, equals))),
                                              std::string(Trim(parameter.substr(equals + 1))));
            }
            at = next;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool SinkTakes(const std::vector<ProtocolInfoEntry>& sink, const StreamForm& form) {
    return std::any_of(sink.begin(), sink.end(),
                       [&](const ProtocolInfoEntry& e) { return EntryTakes(e, form); });
}

StreamFormChoice ChooseStreamForm(const StreamForm& asked, const std::optional<std::string>& sinkList) {
    if (!sinkList.has_value()) {
        return {asked, false};
    }
    const std::vector<ProtocolInfoEntry> sink = ParseSinkProtocolInfo(*sinkList);
    if (SinkTakes(sink, asked)) {
        return {asked, false};
    }
    // Fixed order of preference. A list with only FLAC and L16, asked for WAV at 48000, gives FLAC
    // at 48000 with fellBack set; the rate is never changed to find a match.
    for (const StreamFormat format : {StreamFormat::Wav, StreamFormat::Flac, StreamFormat::L16}) {
        const StreamForm other{format, asked.rate};
        if (format != asked.format && SinkTakes(sink, other)) {
            return {other, true};
        }
    }
    return {asked, false};
}
