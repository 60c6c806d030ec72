// Which local IPv4 addresses a search is sent from.
//
// Threads: any. The interface list is read in the calling thread's network namespace.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::upnp {

// True when the routing table text (the format of /proc/net/route) holds an up route on interface
// `ifname` whose destination covers the SSDP group 239.255.255.250.
bool RouteTableCoversSsdpGroup(std::string_view routeTable, std::string_view ifname);

// One IPv4 address of every interface that is up and can carry the search: a non-loopback
// interface with multicast, or a loopback interface with a route for the SSDP group. In the order
// the system lists them.
std::vector<std::string> DefaultSearchAddresses();

}  // namespace platform::upnp
