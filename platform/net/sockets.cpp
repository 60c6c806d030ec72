/*
 * The Winsock-shaped calls go through one atomic pointer to an ISockets, which starts at the Linux
 * implementation and can be swapped with SetSockets. There, a look-up of the host's own name is
 * answered from the interface list, ordered with the help of the kernel's routing table, and other
 * names go to inet_pton and getaddrinfo. gethostbyname keeps the answer in per-thread storage and
 * returns pointers into it. LocalAddressToward bypasses the pointer and uses system sockets
 * directly.
 */
#include "platform/net/sockets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace platform {
namespace {

constexpr WORD kHighestVersion = 0x0202;

// Folds only ASCII letters, so the result does not depend on the locale.
bool SameHostName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string OwnHostName() {
    // The last byte is never offered to the call and stays zero, because gethostname need not
    // terminate a name it cuts short.
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    return name;
}

// The interface of the default route with the lowest metric, read from the routing table of the
// calling thread's network namespace; empty when there is no default route.
std::string DefaultRouteInterface() {
    // Network namespaces belong to threads, and /proc/net follows the process's main thread, so it
    // serves only as the fallback.
    std::ifstream table("/proc/thread-self/net/route");
    if (!table) {
        table.open("/proc/net/route");
    }
    std::string line;
    std::getline(table, line);  // column titles
    std::string best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface;
        std::string destination;
        std::string gateway;
        std::string flags;
        std::string refCount;
        std::string use;
        std::string metric;
        std::string mask;
        if (!(fields >> iface >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) {
            continue;
        }
        constexpr unsigned long kRouteUp = 0x1;
        const unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
        if (std::strtoul(destination.c_str(), nullptr, 16) != 0 ||
            std::strtoul(mask.c_str(), nullptr, 16) != 0 || (flagBits & kRouteUp) == 0) {
            continue;
        }
        const unsigned long metricValue = std::strtoul(metric.c_str(), nullptr, 10);
        // The empty test admits the first route whatever its metric. Of equal metrics the earlier
        // line wins; with eth0 at 100 and wlan0 at 600, eth0 is chosen.
        if (best.empty() || metricValue < bestMetric) {
            best = iface;
            bestMetric = metricValue;
        }
    }
    return best;
}

bool IsLoopbackAddress(std::uint32_t networkOrder) {
    return (ntohl(networkOrder) >> 24) == 127;
}

// IPv4 addresses of the interfaces that are up and not loopback, the default route's interface first.
std::vector<std::uint32_t> InterfaceAddresses() {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> rest;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {};
    }
    const std::string defaultInterface = DefaultRouteInterface();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists an interface once per address and family, and ifa_addr can be null for
        // one without an address.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        sockaddr_in address;
        // Copying avoids reading a sockaddr through a pointer to another type.
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        const std::uint32_t value = address.sin_addr.s_addr;
        // A 127.x address can also be assigned to an interface that is not flagged as loopback.
        if (IsLoopbackAddress(value)) {
            continue;
        }
        const bool onDefault =
            !defaultInterface.empty() && entry->ifa_name != nullptr && defaultInterface == entry->ifa_name;
        (onDefault ? first : rest).push_back(value);
    }
    ::freeifaddrs(list);
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

bool ResolveWithSystem(const std::string& name, std::vector<std::uint32_t>* addresses) {
    in_addr numeric;
    // A dotted address is its own answer and needs no resolver.
    if (::inet_pton(AF_INET, name.c_str(), &numeric) == 1) {
        addresses->push_back(numeric.s_addr);
        return true;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo would return each address once for every type it
    // supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) {
        return false;
    }
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            sockaddr_in address;
            std::memcpy(&address, entry->ai_addr, sizeof(address));
            addresses->push_back(address.sin_addr.s_addr);
        }
    }
    ::freeaddrinfo(result);
    // An answer without any IPv4 address counts as not resolved.
    return !addresses->empty();
}

// Holds no data, so one instance can serve calls from several threads without a lock.
class LinuxSockets final : public ISockets {
public:
    int Startup(WORD version, WSADATA* data) override {
        if (data == nullptr) {
            return WSAEFAULT;
        }
        if (version == 0) {
            return WSAVERNOTSUPPORTED;
        }
        // Settles on the lower of the two versions: a request for 0x0101 gets 0x0101, one for
        // 0x0303 gets 0x0202.
        data->wVersion = std::min(version, kHighestVersion);
        data->wHighVersion = kHighestVersion;
        return 0;
    }

    int Cleanup() override { return 0; }

    int GetHostName(char* name, int length) override {
        if (name == nullptr || length <= 0) {
            return SOCKET_ERROR;
        }
        const std::string own = OwnHostName();
        // A name as long as the buffer is refused, since its NUL would not fit.
        if (own.empty() || own.size() >= static_cast<std::size_t>(length)) {
            return SOCKET_ERROR;
        }
        std::memcpy(name, own.c_str(), own.size() + 1);
        return 0;
    }

    bool LookUpHost(const std::string& name, std::vector<std::uint32_t>* addresses) override {
        // ResolveWithSystem appends and judges success by whether the list is empty, so leftovers
        // would pass for an answer.
        addresses->clear();
        const std::string own = OwnHostName();
        if (name.empty() || (!own.empty() && SameHostName(name, own))) {
            // The host's own name always resolves: to no address at all on a machine without network.
            *addresses = InterfaceAddresses();
            return true;
        }
        return ResolveWithSystem(name, addresses);
    }
};

LinuxSockets g_linuxSockets;
std::atomic<ISockets*> g_sockets{&g_linuxSockets};

// Backs one HOSTENT: entry points into name and list, and list points into addresses. Changing any
// of them after entry is filled can leave it with dangling pointers.
struct HostEntryStorage {
    std::string name;
    std::vector<std::uint32_t> addresses;
    std::vector<char*> list;
    HOSTENT entry{};
};

thread_local HostEntryStorage t_hostEntry;
thread_local char t_dotted[16];

}  // namespace

ISockets& RealSockets() {
    return g_linuxSockets;
}

void SetSockets(ISockets* sockets) {
    // Release here pairs with acquire in Sockets(), so a thread that sees the new pointer also
    // sees the object as it was set up before the call.
    g_sockets.store(sockets ? sockets : &g_linuxSockets, std::memory_order_release);
}

ISockets& Sockets() {
    return *g_sockets.load(std::memory_order_acquire);
}

int WSAStartup(WORD versionRequested, WSADATA* data) {
    return Sockets().Startup(versionRequested, data);
}

int WSACleanup() {
    return Sockets().Cleanup();
}

int gethostname(char* name, int nameLength) {
    return Sockets().GetHostName(name, nameLength);
}

HOSTENT* gethostbyname(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    HostEntryStorage& storage = t_hostEntry;
    std::vector<std::uint32_t> addresses;
    // The look-up fills a local list, so a failed one leaves this thread's previous entry intact.
    if (!Sockets().LookUpHost(name, &addresses)) {
        return nullptr;
    }
    storage.name = name;
    storage.addresses = std::move(addresses);
    storage.list.clear();
    // Must loop by reference: the list stores the address of each element, and a copy would be
    // gone after its turn. The addresses vector must not grow from here on.
    for (std::uint32_t& address : storage.addresses) {
        storage.list.push_back(reinterpret_cast<char*>(&address));
    }
    // Ends the array as callers expect; a host with no addresses gets a list holding just this
    // null.
    storage.list.push_back(nullptr);
    storage.entry.h_name = storage.name.c_str();
    storage.entry.h_addrtype = AF_INET;
    storage.entry.h_length = sizeof(std::uint32_t);
    storage.entry.h_addr_list = storage.list.data();
    return &storage.entry;
}

char* inet_ntoa(IN_ADDR in) {
    // Network order already has the first octet at the lowest address, so the bytes print in order
    // without a swap on any machine.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&in.s_addr);
    std::snprintf(t_dotted, sizeof(t_dotted), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return t_dotted;
}

bool LocalAddressToward(const std::string& remote, std::string* local) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);  // any port: connecting a UDP socket only picks the route
    if (local == nullptr || inet_pton(AF_INET, remote.c_str(), &peer.sin_addr) != 1) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in mine{};
    socklen_t mineLength = sizeof mine;
    // connect makes the kernel choose a route and a source address, and getsockname then reads
    // that address back, so the order matters. An unspecified address counts as failure. The
    // result is kept in ok so that the socket is closed on either outcome.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) == 0 &&
                    mine.sin_family == AF_INET && mine.sin_addr.s_addr != htonl(INADDR_ANY);
    close(fd);
    if (!ok) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &mine.sin_addr, text, sizeof text) == nullptr) {
        return false;
    }
    *local = text;
    return true;
}

}  // namespace platform
