/*
 * Appends samples to out with their bytes swapped: 34 12 goes out as 12 34. Existing content stays
 * in front.
 */
#include "http/l16_encoder.h"

bool CL16Encoder::Encode(const unsigned char* pcm, std::size_t frames, std::string* out) {
    const std::size_t bytes = frames * kPcmFrameBytes;
    const std::size_t at = out->size();
    out->resize(at + bytes);
    char* to = out->data() + at;
    for (std::size_t i = 0; i < bytes; i += 2) {
        to[i] = static_cast<char>(pcm[i + 1]);
        to[i + 1] = static_cast<char>(pcm[i]);
    }
    return true;
}
