/*
 * Turns a URL reference into an absolute URL by splitting both inputs into components, choosing
 * each component from the reference or the base, and joining the result again. The split yields
 * views into the caller's text, so nothing is copied until a path is rewritten or the URL is
 * joined. Only paths taken from the reference or merged with it lose their dot segments. No input
 * is rejected: text without a recognisable scheme or authority simply ends up in the path.
 */
#include "platform/upnp/url.h"

#include <optional>

namespace platform::upnp {

namespace {

// The five components of a URI reference (RFC 3986 appendix B). Absent components are nullopt;
// the path is always present (possibly empty).
struct UriParts {
    // These are views into the string passed to SplitUri, which must outlive them. Absent and
    // empty differ: "d.xml?" has an empty query, "d.xml" has none.
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

bool IsSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) {
        return alpha;
    }
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UriParts SplitUri(std::string_view s) {
    UriParts parts;
    // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" before any of "/?#"
    const std::size_t colon = s.find(':');
    // A colon after the first "/", "?" or "#" belongs to a later component, so "a/b:c" has no
    // scheme. With none of these present find_first_of gives npos, which is greater than any colon
    // position, and the test still holds.
    if (colon != std::string_view::npos && colon > 0 && s.find_first_of("/?#") > colon) {
        bool ok = true;
        for (std::size_t i = 0; i < colon; ++i) {
            ok = ok && IsSchemeChar(s[i], i == 0);
        }
        if (ok) {
            parts.scheme = s.substr(0, colon);
            s.remove_prefix(colon + 1);
        }
    }
    if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
        s.remove_prefix(2);
        const std::size_t end = s.find_first_of("/?#");
        parts.authority = s.substr(0, end);
        // With no delimiter the authority runs to the end; remove_prefix must not be given npos,
        // so the size is used instead.
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    // The fragment is cut off before the query is looked for, because it may itself contain "?":
    // "a?b#c?d" gives query "b" and fragment "c?d".
    const std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = s.substr(hash + 1);
        s = s.substr(0, hash);
    }
    const std::size_t question = s.find('?');
    if (question != std::string_view::npos) {
        parts.query = s.substr(question + 1);
        s = s.substr(0, question);
    }
    parts.path = s;
    return parts;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
    // Each pass shortens the input, so the loop ends. "/a/b/../c" first moves "/a" and "/b" to the
    // output; "/../" then leaves "/c" as input and cuts the output back to "/a", giving "/a/c".
    std::string output;
    output.reserve(input.size());
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            if (input == "/..") {
                input = "/";
            } else {
                input.remove_prefix(3);
            }
            // Drops the last output segment along with its slash. With nothing left to drop the
            // output stays empty, so "/../x" becomes "/x" and cannot climb above the root.
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // Move the first segment (with its leading "/", if any) to the output.
            const std::size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            const std::size_t n = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, n));
            input.remove_prefix(n);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3.
std::string MergePaths(const UriParts& base, std::string_view referencePath) {
    if (base.authority && base.path.empty()) {
        std::string merged = "/";
        merged.append(referencePath);
        return merged;
    }
    // Everything after the base's last slash is replaced: "/dev/desc.xml" with "scpd.xml" gives
    // "/dev/scpd.xml".
    const std::size_t slash = base.path.rfind('/');
    std::string merged(slash == std::string_view::npos ? std::string_view{} : base.path.substr(0, slash + 1));
    merged.append(referencePath);
    return merged;
}

// RFC 3986 section 5.3.
std::string Recompose(std::optional<std::string_view> scheme, std::optional<std::string_view> authority,
                      std::string_view path, std::optional<std::string_view> query,
                      std::optional<std::string_view> fragment) {
    std::string out;
    if (scheme) {
        out.append(*scheme);
        out.push_back(':');
    }
    if (authority) {
        out.append("//");
        out.append(*authority);
    }
    out.append(path);
    if (query) {
        out.push_back('?');
        out.append(*query);
    }
    if (fragment) {
        out.push_back('#');
        out.append(*fragment);
    }
    return out;
}

}  // namespace

// The result is a view into the caller's text and is valid only as long as that text; input of
// white space alone gives an empty view.
std::string_view TrimAsciiSpace(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The order of the tests matters: the first component the reference has, from scheme to authority
// to path, decides how much is inherited from the base.
std::string ResolveUrlReference(std::string_view base, std::string_view reference) {
    const UriParts r = SplitUri(reference);
    const UriParts b = SplitUri(base);
    if (r.scheme) {
        return Recompose(r.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
    }
    if (!b.scheme) {
        return std::string(reference);
    }
    if (r.authority) {
        return Recompose(b.scheme, r.authority, RemoveDotSegments(r.path), r.query, r.fragment);
    }
    if (r.path.empty()) {
        return Recompose(b.scheme, b.authority, b.path, r.query ? r.query : b.query, r.fragment);
    }
    std::string path;
    if (r.path.front() == '/') {
        path = RemoveDotSegments(r.path);
    } else {
        path = RemoveDotSegments(MergePaths(b, r.path));
    }
    return Recompose(b.scheme, b.authority, path, r.query, r.fragment);
}

}  // namespace platform::upnp
