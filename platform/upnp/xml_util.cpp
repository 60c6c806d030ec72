/*
 * Parses device XML into a pugixml tree under a nesting limit, looks up child elements regardless
 * of namespace prefix, and escapes text for output. LoadXml comes first; the lookups then work on
 * its tree, and the nodes and names they return stay valid only while that document lives. Lookups
 * go one level deep, and the first match in document order wins over later duplicates.
 */
#include "platform/upnp/xml_util.h"

#include "platform/upnp/url.h"

namespace platform::upnp {

namespace {

// Walks the tree in document order, with `depth` counting levels below `root`. Called with the
// document, the root element is at depth 1, so with a limit of 64 an element at depth 65 fails,
// while text at that depth passes.
bool DepthWithin(const pugi::xml_node& root, int maxDepth) {
    // Iterative walk: a hostile document must not be able to exhaust the stack.
    pugi::xml_node node = root.first_child();
    int depth = 1;
    while (node) {
        if (node.type() == pugi::node_element && depth > maxDepth) {
            return false;
        }
        if (node.first_child()) {
            node = node.first_child();
            ++depth;
            continue;
        }
        // Climbs until a node has a next sibling; reaching `root` on the way means the whole tree
        // was visited.
        while (node && !node.next_sibling()) {
            node = node.parent();
            --depth;
            if (node == root) {
                return true;
            }
        }
        if (node) {
            node = node.next_sibling();
        }
    }
    return true;
}

}  // namespace

bool LoadXml(std::string_view text, pugi::xml_document* doc, bool keepSpaceOnlyText) {
    unsigned options = pugi::parse_default;
    if (keepSpaceOnlyText) {
        options |= pugi::parse_ws_pcdata_single;
    }
    // load_buffer parses a copy, so `text` need not outlive the call.
    const pugi::xml_parse_result result =
        doc->load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
    if (!result || !doc->document_element()) {
        return false;
    }
    // When this check fails, `doc` still holds the parsed tree; callers must go by the result.
    return DepthWithin(*doc, kMaxXmlDepth);
}

// "u:Body" gives "Body". The view points into the document's memory.
std::string_view LocalName(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node ChildByLocalName(const pugi::xml_node& parent, std::string_view localName) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && LocalName(child) == localName) {
            return child;
        }
    }
    return {};
}

pugi::xml_node FirstElementChild(const pugi::xml_node& parent) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) {
            return child;
        }
    }
    return {};
}

std::optional<std::string> ChildText(const pugi::xml_node& parent, std::string_view localName) {
    const pugi::xml_node child = ChildByLocalName(parent, localName);
    if (!child) {
        return std::nullopt;
    }
    // Takes the element's own first text, not that of nested elements. Trimming turns a value of
    // spaces into an empty string even if LoadXml kept it.
    return std::string(TrimAsciiSpace(child.text().get()));
}

// `text` must not refer to `*out`, which is cleared first. On false, `*out` holds the part escaped
// before the bad character.
bool XmlEscape(std::string_view text, std::string* out) {
    out->clear();
    out->reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out->append("&amp;");
                break;
            case '<':
                out->append("&lt;");
                break;
            case '>':
                out->append("&gt;");
                break;
            case '"':
                out->append("&quot;");
                break;
            case '\'':
                out->append("&apos;");
                break;
            // A parser turns a literal CR into LF, so only a reference brings it through
            // unchanged.
            case '\r':
                out->append("&#13;");
                break;
            default:
                // The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as
                // control characters, where char is signed.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    return false;
                }
                out->push_back(c);
        }
    }
    return true;
}

}  // namespace platform::upnp
