// Measures a tone in raw 16-bit stereo at 32000 Hz (what the renderer decoded), for the end-to-end
// harness: prints "<level dB RMS> <frequency Hz>" of the left channel, measured the way the capture
// tests do, so gaps a busy machine leaves in the audio do not read as a wrong tone.
//   tone_check FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "signal.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tone_check FILE\n");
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
    std::printf("%.2f %.1f\n", signal_check::BlockRmsDb(left, 32000), signal_check::FrequencyHz(left, 32000));
    return 0;
}
