/*
 * Picks the local IPv4 addresses from which a multicast search can be sent. DefaultSearchAddresses
 * walks the system's interface list and takes at most one address for each interface name.
 * Ordinary interfaces qualify by their flags, while loopback needs a route that covers the SSDP
 * group, which is looked up in the kernel's routing table text.
 */
#include "platform/upnp/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/upnp/ssdp_message.h"

namespace platform::upnp {

namespace {

std::optional<std::uint32_t> ParseHex32(std::string_view text) {
    // Eight hex digits fill 32 bits exactly, so the shifts below lose nothing. "1F" gives 1, then
    // 1 * 16 + 15 = 31; a sign or an "0x" prefix is refused.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = (value << 4) | digit;
    }
    return value;
}

std::string ReadRouteTable() {
    // thread-self: the calling thread's namespace, which may differ from the main thread's.
    std::ifstream in("/proc/thread-self/net/route");
    std::ostringstream text;
    // If the file cannot be opened, the text stays empty; no route is then found and loopback is
    // not used.
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool RouteTableCoversSsdpGroup(std::string_view routeTable, std::string_view ifname) {
    in_addr group{};
    inet_pton(AF_INET, kSsdpGroup, &group);
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags, refCnt, use, metric, mask;
        // The mask is the eighth column, so all before it are read just to reach it. Shorter lines
        // are skipped and further columns ignored.
        if (!(fields >> iface >> destination >> gateway >> flags >> refCnt >> use >> metric >> mask)) {
            continue;
        }
        const std::optional<std::uint32_t> dst = ParseHex32(destination);
        const std::optional<std::uint32_t> msk = ParseHex32(mask);
        const std::optional<std::uint32_t> flg = ParseHex32(flags);
        // The table prints addresses as the in-memory (network order) 32-bit value, as s_addr holds it.
        if (iface == ifname && dst && msk && flg && (*flg & 0x1u) != 0 && (group.s_addr & *msk) == *dst) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> DefaultSearchAddresses() {
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        // A failed listing looks the same to the caller as a host with no usable interface.
        return addresses;
    }
    // Filled at the first loopback entry and then reused, so the table is read at most once per
    // call, and not at all without such an entry. A table that was read but is empty still counts
    // as read.
    std::optional<std::string> routes;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // The address pointer may be null, so it is tested before the family. An interface with
        // several IPv4 addresses is listed once for each; the name check keeps the first.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET ||
            (ifa->ifa_flags & IFF_UP) == 0 ||
            std::find(names.begin(), names.end(), ifa->ifa_name) != names.end()) {
            continue;
        }
        bool usable = false;
        if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) {
            if (!routes) {
                routes = ReadRouteTable();
            }
            usable = RouteTableCoversSsdpGroup(*routes, ifa->ifa_name);
        } else {
            usable = (ifa->ifa_flags & IFF_MULTICAST) != 0;
        }
        if (!usable) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) {
            names.emplace_back(ifa->ifa_name);
            addresses.emplace_back(text);
        }
    }
    // The names and addresses were copied into strings, so nothing returned points into the freed
    // list.
    freeifaddrs(list);
    return addresses;
}

}  // namespace platform::upnp
