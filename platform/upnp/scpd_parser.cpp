/*
 * Reads a service description (SCPD) into a list of actions with typed arguments. Arguments name a
 * state variable instead of a type, so ParseScpd first collects the variables' types and then lets
 * ReadAction look each argument up. A malformed action is dropped alone, while unreadable XML or a
 * wrong root element fails the whole document.
 */
#include "platform/upnp/scpd_parser.h"

#include <map>
#include <optional>
#include <utility>

#include "platform/upnp/xml_util.h"

namespace platform::upnp {

namespace {

// Limits the type map. Variables beyond it are ignored, and arguments that refer to them fall back
// to "string".
constexpr std::size_t kMaxStateVariables = 1024;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Changes ASCII letters only, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::optional<ScpdAction> ReadAction(const pugi::xml_node& action,
                                     const std::map<std::string, std::string, std::less<>>& types) {
    ScpdAction out;
    out.name = ChildText(action, "name").value_or(std::string());
    if (out.name.empty()) {
        return std::nullopt;
    }
    const pugi::xml_node list = ChildByLocalName(action, "argumentList");
    for (pugi::xml_node a = list.first_child(); a; a = a.next_sibling()) {
        if (a.type() != pugi::node_element || LocalName(a) != "argument") {
            continue;
        }
        // Too many arguments drop the whole action, since a shortened list would describe a
        // different call.
        if (out.arguments.size() >= kMaxArgumentsPerAction) {
            return std::nullopt;
        }
        ScpdArgument argument;
        argument.name = ChildText(a, "name").value_or(std::string());
        const std::string direction = Lower(ChildText(a, "direction").value_or(std::string()));
        // Without a name or a clear direction the argument cannot be placed in a request or an
        // answer, so the action is given up. "IN" and "Out" pass, as the case was folded above.
        if (argument.name.empty() || (direction != "in" && direction != "out")) {
            return std::nullopt;
        }
        argument.out = direction == "out";
        // The return value mark counts only on an output argument; on an input it is ignored.
        argument.retval = argument.out && ChildByLocalName(a, "retval");
        const std::string related = ChildText(a, "relatedStateVariable").value_or(std::string());
        const auto type = types.find(related);
        // An argument whose variable is missing from the table, or has no type there, is treated
        // as text and the action stays usable.
        argument.dataType = type != types.end() ? type->second : "string";
        out.arguments.push_back(std::move(argument));
    }
    return out;
}

}  // namespace

// The result points into `actions`, so it is valid only while this object lives and the list is
// unchanged. The name must match in case, and the first of equal names wins.
const ScpdAction* Scpd::FindAction(std::string_view name) const {
    for (const ScpdAction& action : actions) {
        if (action.name == name) {
            return &action;
        }
    }
    return nullptr;
}

bool ParseScpd(std::string_view xml, Scpd* out) {
    // Emptied first, so a failed parse does not leave the actions of an earlier document.
    out->actions.clear();
    pugi::xml_document doc;
    if (!LoadXml(xml, &doc)) {
        return false;
    }
    const pugi::xml_node root = doc.document_element();
    if (LocalName(root) != "scpd") {
        return false;
    }
    std::map<std::string, std::string, std::less<>> types;
    const pugi::xml_node table = ChildByLocalName(root, "serviceStateTable");
    for (pugi::xml_node v = table.first_child(); v && types.size() < kMaxStateVariables;
         v = v.next_sibling()) {
        if (v.type() != pugi::node_element || LocalName(v) != "stateVariable") {
            continue;
        }
        std::string name = ChildText(v, "name").value_or(std::string());
        std::string type = ChildText(v, "dataType").value_or(std::string());
        if (!name.empty() && !type.empty()) {
            // emplace does not overwrite: when a variable is declared twice, the first type
            // stands.
            types.emplace(std::move(name), std::move(type));
        }
    }
    const pugi::xml_node actions = ChildByLocalName(root, "actionList");
    // The limit counts accepted actions; those ReadAction refuses take no place.
    for (pugi::xml_node a = actions.first_child(); a && out->actions.size() < kMaxActionsPerService;
         a = a.next_sibling()) {
        if (a.type() != pugi::node_element || LocalName(a) != "action") {
            continue;
        }
        if (std::optional<ScpdAction> action = ReadAction(a, types)) {
            out->actions.push_back(std::move(*action));
        }
    }
    // A description without a usable action still succeeds, with an empty list.
    return true;
}

}  // namespace platform::upnp
