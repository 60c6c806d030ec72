// Small helpers for reading the XML documents a device sends (descriptions, SCPDs, SOAP replies)
// and for writing SOAP values.
//
// Element names are matched by their local name (the part after any namespace prefix), since
// devices differ in the prefixes they use. Documents are parsed without DTD processing: entities
// other than the five predefined ones and character references are left as text, never expanded.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace platform::upnp {

// Deepest element nesting a document may have.
constexpr int kMaxXmlDepth = 64;

// Parses `text`. False when it is not well-formed XML, has no root element or nests elements
// deeper than kMaxXmlDepth. `keepSpaceOnlyText` keeps a text that consists of white space only
// (a SOAP value " " stays " ").
bool LoadXml(std::string_view text, pugi::xml_document* doc, bool keepSpaceOnlyText = false);

std::string_view LocalName(const pugi::xml_node& node);
// First child element with this local name; an empty node when there is none.
pugi::xml_node ChildByLocalName(const pugi::xml_node& parent, std::string_view localName);
// First child that is an element; an empty node when there is none.
pugi::xml_node FirstElementChild(const pugi::xml_node& parent);
// Text of the first child element with this local name, trimmed of ASCII white space; nullopt when
// there is no such element, an empty string when it is present but empty.
std::optional<std::string> ChildText(const pugi::xml_node& parent, std::string_view localName);

// Escapes text for an XML element value (& < > " ' and CR as references). False when the text holds
// a character XML 1.0 cannot carry (control characters other than tab, LF and CR).
bool XmlEscape(std::string_view text, std::string* out);

}  // namespace platform::upnp
