// The device description document: the devices (root and embedded) and their services.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

// Most devices (root and embedded together) taken from one description, services per device, and
// levels of embedded devices below the root device; what lies beyond is left out.
constexpr std::size_t kMaxDevicesPerDescription = 32;
constexpr std::size_t kMaxServicesPerDevice = 32;
constexpr int kMaxEmbeddingDepth = 8;

struct ServiceInfo {
    std::string serviceType;
    std::string serviceId;
    std::optional<std::string> controlUrl;  // absolute; nullopt when the element is absent
    std::optional<std::string> scpdUrl;     // absolute; nullopt when the element is absent
};

struct DeviceInfo {
    std::string deviceType;
    std::optional<std::string> friendlyName;
    std::optional<std::string> manufacturer;
    std::optional<std::string> presentationUrl;  // absolute; nullopt when the element is absent
    std::optional<std::string> udn;
    std::vector<ServiceInfo> services;
};

// Parses a description fetched from `documentUrl` (an absolute URL). URLs in it are resolved as
// RFC 3986 references against URLBase (itself resolved against the document URL) when URLBase is
// present and not empty, otherwise against the document URL; a URL element that is present but
// empty resolves to that base. Text values are trimmed of ASCII white space.
// `devices` receives the root device and then its embedded devices, depth first, in document order.
// False when the text is not a description (not XML, no root element "root" with a "device").
bool ParseDeviceDescription(std::string_view xml, std::string_view documentUrl,
                            std::vector<DeviceInfo>* devices);

}  // namespace platform::upnp
