// Entry points that feed one input to a parser of network input and check what it gives back.
// Each returns 0; a fault shows as a crash or a sanitizer report. Used by the libFuzzer programs
// (fuzz_main.cpp) and by the corpus replay in the normal test suite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonvelle_fuzz {

int FuzzSsdpAnswer(const std::uint8_t* data, std::size_t size);
int FuzzDescription(const std::uint8_t* data, std::size_t size);
int FuzzSoapReply(const std::uint8_t* data, std::size_t size);
int FuzzScpd(const std::uint8_t* data, std::size_t size);
int FuzzSinkProtocolInfo(const std::uint8_t* data, std::size_t size);

}  // namespace sonvelle_fuzz
