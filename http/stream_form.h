// The forms the stream is served in: a format (WAV, FLAC or raw big-endian L16) at a rate (32000,
// 44100 or 48000 frames a second), always 16-bit stereo. WAV at 32000 Hz is the program's own
// stream, "/as.wav"; every other form has a URL path of its own that names it ("/as-48000.flac"),
// so that a renderer can tell from the URL, the Content-Type and the DIDL-Lite protocolInfo alike
// what it is sent.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class StreamFormat { Wav, Flac, L16 };

struct StreamForm {
    StreamFormat format = StreamFormat::Wav;
    std::uint32_t rate = 32000;

    friend bool operator==(const StreamForm&, const StreamForm&) = default;
};

inline constexpr StreamForm kDefaultStreamForm{};
inline constexpr std::uint32_t kStreamRates[] = {32000, 44100, 48000};

// "wav", "flac", "l16" (as the command line and the config file spell them; case-insensitive).
std::optional<StreamFormat> ParseStreamFormat(std::string_view text);
// "32000", "44100", "48000".
std::optional<std::uint32_t> ParseStreamRate(std::string_view text);
const char* StreamFormatName(StreamFormat format);

// "/as.wav" for the default form; "/as-<rate>.<wav|flac|l16>" for the others.
std::string StreamPath(const StreamForm& form);
// The form a request path names; nothing for any other path.
std::optional<StreamForm> StreamFormOfPath(std::string_view path);

// The Content-Type: "audio/wav", "audio/flac", "audio/L16;rate=<rate>;channels=2".
std::string StreamMimeType(const StreamForm& form);
// The DLNA fields of a live stream that cannot seek (the contentFeatures.dlna.org header and the
// fourth field of the protocolInfo).
std::string StreamDlnaFeatures(const StreamForm& form);
// "http-get:*:" + the MIME type + ":" + the DLNA fields: the <res protocolInfo> of the metadata.
std::string StreamProtocolInfo(const StreamForm& form);
// Bytes of 16-bit stereo PCM a second at the form's rate (before any encoding).
inline std::uint32_t StreamPcmBytesPerSecond(const StreamForm& form) { return form.rate * 4; }
