/*
 * Lists the host name's IPv4 addresses by one look-up made between WSAStartup and WSACleanup.
 */
#include "app/host_services.h"

#include <cstring>

#include "platform/net/sockets.h"

std::vector<platform::WString> EnumerateLocalIPv4() {
    std::vector<platform::WString> addresses;
    platform::WSADATA data;
    if (platform::WSAStartup(0x0101, &data) != 0) {
        // A start that failed needs no WSACleanup, so this returns before reaching it.
        return addresses;
    }
    char name[256] = {};
    if (platform::gethostname(name, 255) == 0) {
        const platform::HOSTENT* host = platform::gethostbyname(name);
        if (host != nullptr && host->h_addr_list != nullptr) {
            for (char** entry = host->h_addr_list; *entry != nullptr; ++entry) {
                platform::IN_ADDR address;
                // The entry is a plain char pointer to the raw address bytes, so they are copied
                // rather than read through a cast.
                std::memcpy(&address.s_addr, *entry, sizeof(address.s_addr));
                const char* dotted = platform::inet_ntoa(address);
                platform::WString wide;
                for (const char* c = dotted; *c != '\0'; ++c) {
                    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*c)));
                }
                addresses.push_back(std::move(wide));
            }
        }
    }
    platform::WSACleanup();
    return addresses;
}
