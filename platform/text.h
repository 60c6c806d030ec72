// Wide (UTF-16) strings, as the program's user-interface and network texts are kept.
#pragma once

#include <string>
#include <string_view>

namespace platform {

using WString = std::u16string;

// UTF-8 to UTF-16. Invalid sequences become U+FFFD.
WString Widen(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::u16string_view wide);

}  // namespace platform
