// The service description (SCPD): the actions of a service with their arguments, each argument's
// direction and the UPnP data type of its related state variable.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

constexpr std::size_t kMaxActionsPerService = 256;
constexpr std::size_t kMaxArgumentsPerAction = 64;

struct ScpdArgument {
    std::string name;
    bool out = false;
    bool retval = false;   // the out-argument marked <retval/>
    std::string dataType;  // of the related state variable; "string" when it cannot be found
};

struct ScpdAction {
    std::string name;
    std::vector<ScpdArgument> arguments;  // in document order
};

struct Scpd {
    std::vector<ScpdAction> actions;
    // The action named `name` (exact match), or null.
    const ScpdAction* FindAction(std::string_view name) const;
};

// Parses an SCPD. An action whose name is missing, or one of whose arguments lacks a name, a valid
// direction ("in" or "out", any case) or has too many arguments, is left out, so invoking it fails
// as an unknown action. False when the text is not an SCPD (not XML, root element not "scpd").
bool ParseScpd(std::string_view xml, Scpd* out);

}  // namespace platform::upnp
