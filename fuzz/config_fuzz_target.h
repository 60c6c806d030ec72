// The fuzz entry for the config file's parser (app/config_file.h): the file's bytes in, the
// settings or the error out, each checked against what the parser promises. Returns 0; a fault
// shows as a crash or a sanitizer report. Used by fuzz_config_file and by the corpus replay of the
// config file's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonvelle_fuzz {

int FuzzConfigFile(const std::uint8_t* data, std::size_t size);

}  // namespace sonvelle_fuzz
