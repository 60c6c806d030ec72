// What a renderer makes of a stream body: the body of a WAV, L16 or FLAC response decoded to
// 16-bit PCM, as a player would, so that tests can compare it with what was captured.
//
// The body may be cut anywhere (a test stops reading an endless stream): a WAV or L16 body's
// last partial frame is left out, a FLAC body's last incomplete frame too (it counts as the cut,
// not as an error). A FLAC body may begin with its header and then continue at any frame.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upnpnet_test {

struct DecodedAudio {
    bool ok = false;    // the body was understood (header and format)
    std::string error;  // why not
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::vector<std::int16_t> samples;  // interleaved
    int frameErrors = 0;            // FLAC: frames that did not decode (bad CRC, lost sync) before the cut
    std::uint64_t firstSample = 0;  // FLAC: the sample number of the first frame decoded

    std::size_t Frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// By the response's Content-Type: audio/wav (audio/x-wav, audio/wave), audio/L16 with its rate and
// channels (channels 1 when not given), audio/flac (audio/x-flac). Parameters and case as HTTP has
// them.
DecodedAudio DecodeStream(const std::string& contentType, const std::string& body);

// The value of header `name` (any case) in an HTTP header block, whole and trimmed; empty when
// absent.
std::string HeaderField(const std::string& headers, const std::string& name);
// The type the program sends at `path` ("/as.wav", "/as-48000.flac", ...); empty for other paths.
std::string ContentTypeOfPath(const std::string& path);

DecodedAudio DecodeWav(const std::string& body);
DecodedAudio DecodeL16(const std::string& body, std::uint32_t rate, std::uint32_t channels);
DecodedAudio DecodeFlac(const std::string& body);

}  // namespace upnpnet_test
