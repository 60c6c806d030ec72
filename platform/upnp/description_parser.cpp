/*
 * Turns a device description into a flat list of devices, each with its services. The document is
 * loaded and its outer shape checked, then one base URL is settled for the whole document, and the
 * device tree is walked with a stack. Each visited device is copied into plain strings, so the
 * results do not depend on the XML document once parsing ends. Limits on devices, services and
 * depth cut the result short without making the parse fail.
 */
#include "platform/upnp/description_parser.h"

#include <utility>

#include "platform/upnp/url.h"
#include "platform/upnp/xml_util.h"

namespace platform::upnp {

namespace {

// Keeps an absent element apart from an empty one: absent gives nullopt, while empty text is still
// resolved.
std::optional<std::string> ResolvedChildUrl(const pugi::xml_node& parent, std::string_view name,
                                            std::string_view base) {
    std::optional<std::string> value = ChildText(parent, name);
    if (!value) {
        return std::nullopt;
    }
    return ResolveUrlReference(base, *value);
}

DeviceInfo ReadDevice(const pugi::xml_node& device, std::string_view base) {
    DeviceInfo info;
    info.deviceType = ChildText(device, "deviceType").value_or(std::string());
    info.friendlyName = ChildText(device, "friendlyName");
    info.manufacturer = ChildText(device, "manufacturer");
    info.presentationUrl = ResolvedChildUrl(device, "presentationURL", base);
    info.udn = ChildText(device, "UDN");
    const pugi::xml_node list = ChildByLocalName(device, "serviceList");
    // The limit counts services taken, so comments and other elements in the list do not use it
    // up.
    for (pugi::xml_node s = list.first_child(); s && info.services.size() < kMaxServicesPerDevice;
         s = s.next_sibling()) {
        if (s.type() != pugi::node_element || LocalName(s) != "service") {
            continue;
        }
        ServiceInfo service;
        service.serviceType = ChildText(s, "serviceType").value_or(std::string());
        service.serviceId = ChildText(s, "serviceId").value_or(std::string());
        service.controlUrl = ResolvedChildUrl(s, "controlURL", base);
        service.scpdUrl = ResolvedChildUrl(s, "SCPDURL", base);
        info.services.push_back(std::move(service));
    }
    return info;
}

}  // namespace

bool ParseDeviceDescription(std::string_view xml, std::string_view documentUrl,
                            std::vector<DeviceInfo>* devices) {
    // Cleared before the first check, so a failed parse leaves an empty list rather than earlier
    // results.
    devices->clear();
    // The nodes used below are handles into this document, so it has to outlive the stack.
    pugi::xml_document doc;
    if (!LoadXml(xml, &doc)) {
        return false;
    }
    const pugi::xml_node root = doc.document_element();
    if (LocalName(root) != "root") {
        return false;
    }
    const pugi::xml_node rootDevice = ChildByLocalName(root, "device");
    if (!rootDevice) {
        return false;
    }
    std::string base(documentUrl);
    if (const std::optional<std::string> urlBase = ChildText(root, "URLBase"); urlBase && !urlBase->empty()) {
        base = ResolveUrlReference(documentUrl, *urlBase);
    }

    // Depth-first, pre-order, with an explicit stack of (device, embedding depth).
    std::vector<std::pair<pugi::xml_node, int>> stack{{rootDevice, 0}};
    while (!stack.empty() && devices->size() < kMaxDevicesPerDescription) {
        // Copies the entry, because pop_back destroys the original.
        const auto [device, depth] = stack.back();
        stack.pop_back();
        devices->push_back(ReadDevice(device, base));
        // A device at the deepest level is still recorded; its embedded devices are skipped.
        if (depth >= kMaxEmbeddingDepth) {
            continue;
        }
        std::vector<pugi::xml_node> children;
        const pugi::xml_node list = ChildByLocalName(device, "deviceList");
        // Bounds the memory one long list can take; the result could not hold more devices than
        // this anyway.
        for (pugi::xml_node d = list.first_child(); d && children.size() < kMaxDevicesPerDescription;
             d = d.next_sibling()) {
            if (d.type() == pugi::node_element && LocalName(d) == "device") {
                children.push_back(d);
            }
        }
        // Pushed in reverse so that the first child is popped first. For a root holding A and B,
        // with A1 inside A, the order is root, A, A1, B.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            stack.emplace_back(*it, depth + 1);
        }
    }
    return true;
}

}  // namespace platform::upnp
