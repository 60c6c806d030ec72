/*
 * Decodes captured HTTP stream bodies to interleaved 16-bit samples and reads the header values
 * needed to choose a decoder. DecodeStream splits the content type and hands the body to the WAV,
 * FLAC or L16 decoder. The first and last of these walk the bytes themselves, while FLAC goes
 * through libFLAC, whose callbacks share one FlacState for the duration of a call. A refusal comes
 * back as a result with ok false and a reason, not as an exception.
 */
#include "stream_decoder.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "http/stream_form.h"

namespace upnpnet_test {

namespace {

// Reads a little-endian number from its highest byte down: 80 BB 00 00 gives 0xBB80, that is
// 48000. The caller must have checked that the bytes lie inside `s`.
std::uint32_t Le(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    }
    return v;
}

// Works byte for byte, so the length stays the same; HeaderField relies on that to use one offset
// in both copies. The unsigned char parameter matters because tolower is undefined for negative
// values other than EOF.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    const std::size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

DecodedAudio Fail(const std::string& why) {
    DecodedAudio d;
    d.error = why;
    return d;
}

// The client pointer of the libFLAC callbacks. `body` is borrowed and must outlive the decoding;
// `at` never passes its end, as OnRead advances it by no more than what is left.
struct FlacState {
    const std::string* body;
    std::size_t at = 0;
    DecodedAudio out;
    bool first = true;
};

FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                     void* client) {
    auto* s = static_cast<FlacState*>(client);
    const std::size_t n = std::min(*bytes, s->body->size() - s->at);
    // libFLAC takes the end from this status, so a cut body ends the decoding normally.
    if (n == 0) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    std::memcpy(buffer, s->body->data() + s->at, n);
    s->at += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                       const FLAC__int32* const buffer[], void* client) {
    auto* s = static_cast<FlacState*>(client);
    // Only the first frame sets the start. A frame header may carry a frame number instead of a
    // sample number: frame 10 with blocks of 4096 starts at sample 40960.
    if (s->first) {
        s->first = false;
        s->out.firstSample =
            frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                ? frame->header.number.sample_number
                : static_cast<std::uint64_t>(frame->header.number.frame_number) * frame->header.blocksize;
    }
    // libFLAC delivers one array per channel; the loops interleave them, for stereo as left 0,
    // right 0, left 1, right 1.
    for (std::uint32_t i = 0; i < frame->header.blocksize; ++i) {
        for (std::uint32_t c = 0; c < frame->header.channels; ++c) {
            s->out.samples.push_back(static_cast<std::int16_t>(buffer[c][i]));
        }
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* client) {
    auto* s = static_cast<FlacState*>(client);
    if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO) {
        s->out.rate = metadata->data.stream_info.sample_rate;
        s->out.channels = metadata->data.stream_info.channels;
        // Decoding goes on after this, but the error text makes DecodeFlac report ok as false.
        if (metadata->data.stream_info.bits_per_sample != 16) {
            s->out.error = "not 16-bit";
        }
    }
}

// Only counts: libFLAC looks for the next frame by itself, so later audio still reaches `out`, and
// ok is not affected.
void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
    auto* s = static_cast<FlacState*>(client);
    // A frame cut by the end of the body is not an error of the stream.
    if (s->at < s->body->size()) {
        ++s->out.frameErrors;
    }
}

}  // namespace

std::string HeaderField(const std::string& headers, const std::string& name) {
    const std::string lower = Lower(headers);
    const std::string wanted = Lower(name) + ":";
    std::size_t at = 0;
    while (at < lower.size()) {
        std::size_t end = lower.find("\r\n", at);
        if (end == std::string::npos) {
            end = lower.size();
        }
        // Compared only at a line's start and with the colon, so neither a name inside a value nor
        // a longer name matches. The value is cut from the original text to keep its case; the
        // first match wins.
        if (lower.compare(at, wanted.size(), wanted) == 0) {
            return Trim(headers.substr(at + wanted.size(), end - at - wanted.size()));
        }
        at = end + 2;
    }
    return {};
}

std::string ContentTypeOfPath(const std::string& path) {
    // Without a '?', find gives npos and substr keeps the whole path.
    const std::optional<StreamForm> form = StreamFormOfPath(path.substr(0, path.find('?')));
    return form.has_value() ? StreamMimeType(*form) : std::string();
}

DecodedAudio DecodeWav(const std::string& body) {
    if (body.size() < 12 || body.compare(0, 4, "RIFF") != 0 || body.compare(8, 4, "WAVE") != 0) {
        return Fail("not RIFF WAVE");
    }
    DecodedAudio d;
    std::size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= body.size()) {
        const std::string id = body.substr(at, 4);
        const std::uint32_t size = Le(body, at + 4, 4);
        at += 8;
        if (id == "fmt ") {
            if (size < 16 || at + 16 > body.size()) {
                return Fail("short fmt chunk");
            }
            const std::uint32_t tag = Le(body, at, 2);
            d.channels = Le(body, at + 2, 2);
            d.rate = Le(body, at + 4, 4);
            const std::uint32_t bits = Le(body, at + 14, 2);
            // For either tag the layout comes from the first 16 bytes of the chunk; an extension
            // is not read. Refusing zero channels also keeps frameBytes below from being a zero
            // divisor.
            if ((tag != 1 && tag != 0xFFFE) || bits != 16 || d.channels == 0) {
                return Fail("not 16-bit PCM");
            }
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat) {
                return Fail("data before fmt");
            }
            // A live stream's data size is 0 (or all ones): the data runs to the end.
            const std::size_t frameBytes = 2 * d.channels;
            // Rounds down to whole frames: 1003 bytes left in stereo give 250 frames of 4 bytes,
            // so 1000 bytes and 500 samples.
            const std::size_t bytes = (body.size() - at) / frameBytes * frameBytes;
            d.samples.resize(bytes / 2);
            for (std::size_t i = 0; i < d.samples.size(); ++i) {
                d.samples[i] = static_cast<std::int16_t>(Le(body, at + 2 * i, 2));
            }
            d.ok = true;
            return d;
        }
        // RIFF pads chunks to an even length without counting the pad byte: a chunk of size 5
        // takes up 6.
        at += size + (size & 1);
    }
    return Fail("no data chunk");
}

DecodedAudio DecodeL16(const std::string& body, std::uint32_t rate, std::uint32_t channels) {
    DecodedAudio d;
    if (rate == 0 || channels == 0) {
        return Fail("no rate or channels");
    }
    d.rate = rate;
    d.channels = channels;
    // Whole frames only: 10 bytes of stereo give 2 frames, 4 samples. An empty body is still ok,
    // with no samples.
    const std::size_t frames = body.size() / (2 * channels);
    d.samples.resize(frames * channels);
    for (std::size_t i = 0; i < d.samples.size(); ++i) {
        // L16 is big-endian, unlike WAV: FF FE becomes 0xFFFE, which is -2.
        const auto hi = static_cast<unsigned char>(body[2 * i]);
        const auto lo = static_cast<unsigned char>(body[2 * i + 1]);
        d.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>((hi << 8) | lo));
    }
    d.ok = true;
    return d;
}

DecodedAudio DecodeFlac(const std::string& body) {
    FlacState state;
    state.body = &body;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (decoder == nullptr) {
        return Fail("no decoder");
    }
    // The null callbacks are seek, tell, length and eof: the body is read once from front to back,
    // and OnRead alone reports its end.
    if (FLAC__stream_decoder_init_stream(decoder, OnRead, nullptr, nullptr, nullptr, nullptr, OnWrite,
                                         OnMetadata, OnError,
                                         &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(decoder);
        return Fail("decoder set-up failed");
    }
    // The return value is not used; the outcome is judged from what the callbacks left in `state`.
    // Damaged frames leave ok true, so a caller who cares must look at frameErrors too.
    FLAC__stream_decoder_process_until_end_of_stream(decoder);
    FLAC__stream_decoder_delete(decoder);
    state.out.ok = state.out.rate != 0 && state.out.channels != 0 && state.out.error.empty();
    if (!state.out.ok && state.out.error.empty()) {
        state.out.error = "no STREAMINFO";
    }
    return state.out;
}

DecodedAudio DecodeStream(const std::string& contentType, const std::string& body) {
    std::string type = Lower(contentType);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t semi = type.find(';', from);
        // Pushed before the loop can end, so `parts` has at least one element and front() is valid
        // even for an empty content type. "audio/L16;rate=44100;channels=2" gives "audio/l16",
        // "rate=44100" and "channels=2".
        parts.push_back(Trim(type.substr(from, semi == std::string::npos ? std::string::npos : semi - from)));
        if (semi == std::string::npos) {
            break;
        }
        from = semi + 1;
    }
    const std::string& mime = parts.front();
    if (mime == "audio/wav" || mime == "audio/x-wav" || mime == "audio/wave") {
        return DecodeWav(body);
    }
    if (mime == "audio/flac" || mime == "audio/x-flac") {
        return DecodeFlac(body);
    }
    if (mime == "audio/l16") {
        // Stays 0 when no rate is given, and strtoul also gives 0 for text that is no number;
        // DecodeL16 refuses both.
        std::uint32_t rate = 0;
        std::uint32_t channels = 1;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::size_t eq = parts[i].find('=');
            if (eq == std::string::npos) {
                continue;
            }
            const std::string name = Trim(parts[i].substr(0, eq));
            const std::string value = Trim(parts[i].substr(eq + 1));
            if (name == "rate") {
                rate = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            } else if (name == "channels") {
                channels = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            }
        }
        return DecodeL16(body, rate, channels);
    }
    return Fail("no decoder for " + contentType);
}

}  // namespace upnpnet_test
