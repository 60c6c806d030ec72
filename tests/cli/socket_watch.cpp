// Preloaded into the program by command_line_test: writes one line per socket() and connect() call to
// the file named by SONVELLE_SOCKET_LOG ("socket <domain> <type>", "connect <family> <unix path>"),
// then makes the call as usual.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Log(const char* line) {
    const char* path = std::getenv("SONVELLE_SOCKET_LOG");
    if (path == nullptr) {
        return;
    }
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, std::strlen(line));
        close(fd);
    }
}

}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
    char line[64];
    std::snprintf(line, sizeof line, "socket %d %d\n", domain, type);
    Log(line);
    using Socket = int (*)(int, int, int);
    const auto next = reinterpret_cast<Socket>(dlsym(RTLD_NEXT, "socket"));
    return next(domain, type, protocol);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    char line[160];
    const char* path = "";
    if (address != nullptr && address->sa_family == AF_UNIX) {
        path = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
    }
    std::snprintf(line, sizeof line, "connect %d %.100s\n", address != nullptr ? address->sa_family : -1, path);
    Log(line);
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    const auto next = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
    return next(fd, address, length);
}
