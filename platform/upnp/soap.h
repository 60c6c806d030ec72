// SOAP control messages: the request envelope for an action and the reading of the reply.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::upnp {

using SoapValues = std::vector<std::pair<std::string, std::string>>;  // (name, text) in order

// True for a name that may stand as an XML element name in a SOAP body: an ASCII letter or "_",
// then letters, digits, "_", "-" or ".". (UPnP action and argument names are of this kind.)
bool IsSoapName(std::string_view name);

// The request body for `action` of a service of type `serviceType`, the arguments in the order
// given, values escaped and written without surrounding white space. False when a name is not a
// valid element name or a value cannot be carried in XML.
bool BuildSoapRequest(std::string_view serviceType, std::string_view action, const SoapValues& arguments,
                      std::string* body);

struct SoapReply {
    bool fault = false;
    std::optional<long> upnpErrorCode;  // fault only: detail/UPnPError/errorCode, when readable
    std::string errorDescription;       // fault only
    SoapValues values;                  // success only: the response element's children, in order
};

// Reads a reply: Envelope / Body, whose first element is either a Fault or the element
// `action` + "Response". Element names are matched without their prefixes. False when the text is
// neither (not XML, another response element, no body).
bool ParseSoapReply(std::string_view xml, std::string_view action, SoapReply* out);

}  // namespace platform::upnp
