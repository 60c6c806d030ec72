// SSDP search messages: the M-SEARCH request the finder multicasts and the unicast answers devices
// send back.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::upnp {

constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;
// Longest answer datagram looked at; longer ones are dropped.
constexpr std::size_t kMaxSsdpDatagram = 8192;
// Longest LOCATION value accepted.
constexpr std::size_t kMaxLocationLength = 2048;

// The M-SEARCH request for `searchTarget` (a device type, uuid:..., upnp:rootdevice or ssdp:all).
// False when the target is empty or holds characters that cannot go into a header line.
bool BuildMSearch(std::string_view searchTarget, unsigned mx, std::string* out);

struct SsdpAnswer {
    std::string location;  // LOCATION, trimmed
    std::string st;        // ST, trimmed; empty when absent
    std::string usn;       // USN, trimmed; empty when absent
};

// Parses a search answer: an "HTTP/1.x 200" status line, then header lines (names in any case,
// lines ended by CRLF or LF). False unless it carries exactly one LOCATION that starts with
// "http://", is at most kMaxLocationLength long and holds no control characters or spaces.
bool ParseSsdpAnswer(std::string_view datagram, SsdpAnswer* out);

// True when a device or service of type `offered` satisfies a search for `wanted`: the same type,
// or the same type name with a version number not lower (":2" satisfies ":1", as UPnP versions are
// backwards compatible). Anything without a numeric version must match exactly.
bool TypeSatisfies(std::string_view wanted, std::string_view offered);

}  // namespace platform::upnp
