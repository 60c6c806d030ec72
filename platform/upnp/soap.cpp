/*
 * Writes the SOAP envelope for an action and reads the envelope that comes back. BuildSoapRequest
 * checks every name and escapes every value as it appends to one string, while ParseSoapReply
 * sorts the reply into a fault with its error code or a list of named values. The two share no
 * state; the action name given to the first must be given to the second, as the expected response
 * element is derived from it.
 */
#include "platform/upnp/soap.h"

#include "platform/upnp/url.h"
#include "platform/upnp/xml_util.h"

namespace platform::upnp {

namespace {

// Plain ASCII ranges keep the result independent of the locale. A colon is not accepted here or in
// IsNameChar, so a name cannot bring its own namespace prefix.
bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameChar(char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::optional<long> ParseErrorCode(std::string_view text) {
    text = TrimAsciiSpace(text);
    // Nine digits give at most 999999999, which fits a 32-bit long, so the sum below cannot
    // overflow. A sign counts as a non-digit and yields nullopt.
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

bool IsSoapName(std::string_view name) {
    if (name.empty() || !IsNameStart(name.front())) {
        return false;
    }
    for (const char c : name) {
        if (!IsNameChar(c)) {
            return false;
        }
    }
    return true;
}

bool BuildSoapRequest(std::string_view serviceType, std::string_view action, const SoapValues& arguments,
                      std::string* body) {
    std::string escapedType;
    if (!IsSoapName(action) || !XmlEscape(serviceType, &escapedType)) {
        return false;
    }
    // Built in a local string, so `*body` keeps its old content when an argument is refused
    // halfway.
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    out.append(action);
    out.append(" xmlns:u=\"");
    out.append(escapedType);
    out.append("\">");
    std::string escaped;
    for (const auto& [name, value] : arguments) {
        if (!IsSoapName(name) || !XmlEscape(value, &escaped)) {
            return false;
        }
        out.append("<").append(name).append(">").append(escaped).append("</").append(name).append(">");
    }
    out.append("</u:").append(action).append("></s:Body></s:Envelope>");
    *body = std::move(out);
    return true;
}

bool ParseSoapReply(std::string_view xml, std::string_view action, SoapReply* out) {
    *out = SoapReply{};
    pugi::xml_document doc;
    if (!LoadXml(xml, &doc, true)) {
        return false;
    }
    const pugi::xml_node envelope = doc.document_element();
    if (LocalName(envelope) != "Envelope") {
        return false;
    }
    const pugi::xml_node body = ChildByLocalName(envelope, "Body");
    const pugi::xml_node first = FirstElementChild(body);
    if (!first) {
        return false;
    }
    if (LocalName(first) == "Fault") {
        out->fault = true;
        const pugi::xml_node error = ChildByLocalName(ChildByLocalName(first, "detail"), "UPnPError");
        // A fault without a readable code still counts as a parsed reply. upnpErrorCode then stays
        // empty, and InvokeAction reports a general device error.
        if (const pugi::xml_node code = ChildByLocalName(error, "errorCode")) {
            out->upnpErrorCode = ParseErrorCode(code.text().get());
        }
        out->errorDescription = ChildText(error, "errorDescription").value_or(std::string());
        return true;
    }
    const std::string_view name = LocalName(first);
    // 8 is the length of "Response": for action "Play" the name must have 4 + 8 = 12 characters.
    // Testing the length first also keeps both substr calls within the name.
    if (name.size() != action.size() + 8 || name.substr(0, action.size()) != action ||
        name.substr(action.size()) != "Response") {
        return false;
    }
    for (pugi::xml_node v = first.first_child(); v; v = v.next_sibling()) {
        if (v.type() == pugi::node_element) {
            // Name and text are copied because `doc` and its buffers end with this function. An
            // element without text gives an empty string, not a missing entry.
            out->values.emplace_back(std::string(LocalName(v)), std::string(v.text().get()));
        }
    }
    return true;
}

}  // namespace platform::upnp
