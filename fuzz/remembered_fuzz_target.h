// The fuzz entry for the parser of the remembered renderers' file (app/remembered_renderers.h):
// the file's bytes in, the list or nothing out, checked against what the parser promises and
// written back and read again. Returns 0; a fault shows as a crash or a sanitizer report. Used by
// fuzz_remembered_renderers and by the corpus replay of that file's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sonvelle_fuzz {

int FuzzRememberedRenderers(const std::uint8_t* data, std::size_t size);

}  // namespace sonvelle_fuzz
