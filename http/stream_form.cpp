/*
 * Translates stream forms to and from the text that names them: setting words, URL paths, MIME
 * types and protocolInfo. The extension doubles as the format's name, so settings and paths share
 * one spelling. Parsing works by generating the text of each known form and comparing, so whatever
 * is not generated yields nullopt.
 */
#include "http/stream_form.h"

#include <cctype>

#include "http/stream_type.h"

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char other than EOF, which a byte
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

const char* Extension(StreamFormat format) {
    switch (format) {
        case StreamFormat::Flac:
            return "flac";
        case StreamFormat::L16:
            return "l16";
        case StreamFormat::Wav:
            break;
    }
    return "wav";
}

}  // namespace

std::optional<StreamFormat> ParseStreamFormat(std::string_view text) {
    for (const StreamFormat format : {StreamFormat::Wav, StreamFormat::Flac, StreamFormat::L16}) {
        if (EqualsIgnoringCase(text, StreamFormatName(format))) {
            return format;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> ParseStreamRate(std::string_view text) {
    for (const std::uint32_t rate : kStreamRates) {
        // Only the exact decimal text matches: "48000" gives 48000, but "048000" or "48000 " gives
        // nothing.
        if (text == std::to_string(rate)) {
            return rate;
        }
    }
    return std::nullopt;
}

const char* StreamFormatName(StreamFormat format) {
    return Extension(format);
}

std::string StreamPath(const StreamForm& form) {
    if (form == kDefaultStreamForm) {
        return "/as.wav";
    }
    return "/as-" + std::to_string(form.rate) + "." + Extension(form.format);
}

std::optional<StreamForm> StreamFormOfPath(std::string_view path) {
    if (path == "/as.wav") {
        return kDefaultStreamForm;
    }
    for (const StreamFormat format : {StreamFormat::Wav, StreamFormat::Flac, StreamFormat::L16}) {
        for (const std::uint32_t rate : kStreamRates) {
            const StreamForm form{format, rate};
            // Matching against StreamPath keeps both directions in step: "/as-48000.flac" gives
            // FLAC at 48000, while "/as-32000.wav" names nothing because that form's path is
            // "/as.wav". Case counts here, unlike in ParseStreamFormat.
            if (form != kDefaultStreamForm && path == StreamPath(form)) {
                return form;
            }
        }
    }
    return std::nullopt;
}

std::string StreamMimeType(const StreamForm& form) {
    switch (form.format) {
        case StreamFormat::Flac:
            return "audio/flac";
        case StreamFormat::L16:
            // Raw samples do not describe themselves, so the type has to carry the rate and
            // channel count.
            return "audio/L16;rate=" + std::to_string(form.rate) + ";channels=2";
        case StreamFormat::Wav:
            break;
    }
    return stream_type::kMimeType;
}

std::string StreamDlnaFeatures(const StreamForm& /*form*/) {
    return stream_type::kDlnaFeatures;
}

std::string StreamProtocolInfo(const StreamForm& form) {
    return "http-get:*:" + StreamMimeType(form) + ":" + StreamDlnaFeatures(form);
}
