// A libFuzzer program for one parser; SONVELLE_FUZZ_ENTRY names its entry in fuzz_targets.h.
#include <cstddef>
#include <cstdint>

#include "config_fuzz_target.h"
#include "fuzz_targets.h"
#include "remembered_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return sonvelle_fuzz::SONVELLE_FUZZ_ENTRY(data, size);
}
