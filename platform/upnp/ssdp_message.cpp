/*
 * Builds the SSDP search request and takes apart the answers to it. ParseSsdpAnswer walks the
 * datagram line by line with NextLine, on views into the caller's buffer, and copies only the
 * header values it keeps. TypeSatisfies then lets a caller compare the answer's ST with the type
 * it searched for. Nothing is kept between calls.
 */
#include "platform/upnp/ssdp_message.h"

#include <optional>

#include "platform/upnp/url.h"

namespace platform::upnp {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and other bytes must match
// exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

bool HasControlOrSpace(std::string_view text) {
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up could be negative and be taken for control
        // characters; as it is, they pass.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) {
            return true;
        }
    }
    return false;
}

// Splits off the next line (without its CR LF or LF). False at the end of the text.
bool NextLine(std::string_view* rest, std::string_view* line) {
    if (rest->empty()) {
        return false;
    }
    // A last line without LF is returned whole. An empty line still returns true, which lets the
    // caller tell the blank line after the headers from the end of the text: "ST: a\r\n\r\n" gives
    // "ST: a", then "", then false.
    const std::size_t lf = rest->find('\n');
    std::string_view l = rest->substr(0, lf);
    rest->remove_prefix(lf == std::string_view::npos ? rest->size() : lf + 1);
    if (!l.empty() && l.back() == '\r') {
        l.remove_suffix(1);
    }
    *line = l;
    return true;
}

// A version number of at most 9 digits; nullopt otherwise.
std::optional<unsigned> ParseVersion(std::string_view digits) {
    // Nine digits stay below 2^32, so `v` cannot wrap.
    if (digits.empty() || digits.size() > 9) {
        return std::nullopt;
    }
    unsigned v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

}  // namespace

bool BuildMSearch(std::string_view searchTarget, unsigned mx, std::string* out) {
    // A CR LF inside the target would end the ST line early and start another header.
    if (searchTarget.empty() || HasControlOrSpace(searchTarget)) {
        return false;
    }
    // An `mx` of 0 is raised to 1, the smallest wait SSDP allows.
    if (mx < 1) {
        mx = 1;
    }
    out->assign("M-SEARCH * HTTP/1.1\r\nHOST: ");
    out->append(kSsdpGroup);
    out->append(":");
    out->append(std::to_string(kSsdpPort));
    out->append("\r\nMAN: \"ssdp:discover\"\r\nMX: ");
    out->append(std::to_string(mx));
    out->append("\r\nST: ");
    out->append(searchTarget);
    out->append("\r\n\r\n");
    return true;
}

bool ParseSsdpAnswer(std::string_view datagram, SsdpAnswer* out) {
    std::string_view rest = datagram;
    std::string_view line;
    if (!NextLine(&rest, &line)) {
        return false;
    }
    // "HTTP/1.x 200 ..." (the reason phrase is optional and not checked)
    if (line.size() < 12 || !EqualsNoCase(line.substr(0, 7), "HTTP/1.") || line[7] < '0' || line[7] > '9' ||
        line[8] != ' ' || line.substr(9, 3) != "200" || (line.size() > 12 && line[12] != ' ')) {
        return false;
    }
    SsdpAnswer answer;
    int locations = 0;
    while (NextLine(&rest, &line) && !line.empty()) {
        // Only the first colon separates name and value, so the colons inside a URL or a URN stay
        // in the value.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;  // not a header line; SSDP has no use for it
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
        if (EqualsNoCase(name, "LOCATION")) {
            // Counted rather than flagged, so that a repeated LOCATION, even an identical one,
            // fails the check below. A repeated ST or USN simply overwrites the earlier one.
            ++locations;
            answer.location.assign(value);
        } else if (EqualsNoCase(name, "ST")) {
            answer.st.assign(value);
        } else if (EqualsNoCase(name, "USN")) {
            answer.usn.assign(value);
        }
    }
    // substr on a location shorter than 7 characters returns what there is, and the comparison
    // then fails on length.
    if (locations != 1 || answer.location.size() > kMaxLocationLength ||
        !EqualsNoCase(std::string_view(answer.location).substr(0, 7), "http://") ||
        HasControlOrSpace(answer.location)) {
        return false;
    }
    *out = std::move(answer);
    return true;
}

bool TypeSatisfies(std::string_view wanted, std::string_view offered) {
    if (wanted == offered) {
        return true;
    }
    // The version is what follows the last colon. Wanted "service:X:1" and offered "service:X:2"
    // share "service:X", and 2 >= 1 succeeds; the other way round fails. For "upnp:rootdevice" the
    // last part is not a number, so only the equality test above can accept it.
    const std::size_t w = wanted.rfind(':');
    const std::size_t o = offered.rfind(':');
    if (w == std::string_view::npos || o == std::string_view::npos ||
        wanted.substr(0, w) != offered.substr(0, o)) {
        return false;
    }
    const std::optional<unsigned> wv = ParseVersion(wanted.substr(w + 1));
    const std::optional<unsigned> ov = ParseVersion(offered.substr(o + 1));
    return wv && ov && *ov >= *wv;
}

}  // namespace platform::upnp
