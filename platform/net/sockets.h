// The sockets service: start-up, the host's own name and host-name look-ups.
//
// The calls keep the shapes the program's host code is written against (WSAStartup, gethostname,
// gethostbyname, inet_ntoa). Behind them sits an ISockets implementation: the real one by default,
// a FakeSockets (fake_sockets.h) installed by a test.
//
// What a look-up of the host's own name answers: the machine's IPv4 interface addresses, not the
// resolver's entry for the name (on Debian that is 127.0.1.1 from /etc/hosts, an address no other
// machine can reach). Listed are the addresses of interfaces that are up and not loopback, those of
// the default route's interface first, each group in the system's interface order; none when the
// machine has no such address. Another name is looked up with the system resolver (IPv4 only).
//
// Threads: every call may be made from any thread. gethostbyname and inet_ntoa return storage of
// the calling thread that stays valid until that thread's next call of the same function.
// SetSockets must be called while no other thread uses the service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using WORD = std::uint16_t;

constexpr int SOCKET_ERROR = -1;
constexpr int WSAEFAULT = 10014;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSAHOST_NOT_FOUND = 11001;

struct WSADATA {
    WORD wVersion = 0;
    WORD wHighVersion = 0;
};

// An IPv4 address, in network byte order (the first octet in the lowest-addressed byte).
struct IN_ADDR {
    std::uint32_t s_addr = 0;
};

struct HOSTENT {
    const char* h_name;
    short h_addrtype;    // 2: IPv4
    short h_length;      // 4
    char** h_addr_list;  // 4-byte addresses in network byte order, ended by a null entry
};

class ISockets {
public:
    virtual ~ISockets() = default;
    // 0 on success, else an error code.
    virtual int Startup(WORD version, WSADATA* data) = 0;
    virtual int Cleanup() = 0;
    // The host's name, NUL-terminated, into `name` (`length` bytes of room). 0 or SOCKET_ERROR.
    virtual int GetHostName(char* name, int length) = 0;
    // The IPv4 addresses of `name`, in network byte order. False when the name does not resolve.
    virtual bool LookUpHost(const std::string& name, std::vector<std::uint32_t>* addresses) = 0;
};

ISockets& RealSockets();
// Installs `sockets` (not owned) or, with nullptr, the real service again.
void SetSockets(ISockets* sockets);
ISockets& Sockets();

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int gethostname(char* name, int nameLength);
// Null when the name does not resolve or is null. An empty name is the host's own name.
HOSTENT* gethostbyname(const char* name);
// Dotted-decimal text of `in`.
char* inet_ntoa(IN_ADDR in);

// The local IPv4 address the system would send from to reach `remote` (dotted IPv4), as the routing
// table of the calling thread's network namespace stands now: the local address of a UDP socket
// connected to it (connecting sends nothing). False when `remote` is not a dotted IPv4 address or no
// route reaches it. Always asks the real system, whatever SetSockets installed.
bool LocalAddressToward(const std::string& remote, std::string* local);

}  // namespace platform
