// URL references as a UPnP description uses them (RFC 3986, section 5).
//
// Pure functions on UTF-8 text; no I/O, any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::upnp {

// Resolves `reference` against the absolute URL `base` (RFC 3986 section 5.2: strict parser,
// remove_dot_segments). An empty reference gives the base without its fragment. When `base` has no
// scheme, the reference is returned as it stands unless it has one of its own.
std::string ResolveUrlReference(std::string_view base, std::string_view reference);

// Removes ASCII white space (space, tab, CR, LF) at both ends.
std::string_view TrimAsciiSpace(std::string_view text);

}  // namespace platform::upnp
