// Measures a tone in raw 16-bit stereo at 32000 Hz, or at RATE (what the renderer decoded), for the
// end-to-end harness: prints "<level dB RMS> <frequency Hz>" of the left channel, measured the way
// the capture tests do, so gaps a busy machine leaves in the audio do not read as a wrong tone.
//   tone_check FILE [RATE]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "signal.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: tone_check FILE [RATE]\n");
        return 64;
    }
    const unsigned rate = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 32000;
    if (rate == 0) {
        std::fprintf(stderr, "tone_check: bad rate %s\n", argv[2]);
        return 64;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tone_check: cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto samples = signal_check::ToSamples(bytes);
    const auto left = signal_check::Channel(samples, 0, 0, samples.size() / 2);
    std::printf("%.2f %.1f\n", signal_check::BlockRmsDb(left, rate), signal_check::FrequencyHz(left, rate));
    return 0;
}
