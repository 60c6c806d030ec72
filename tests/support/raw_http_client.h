// A plain-socket HTTP client for tests: binds a chosen loopback address (so a server sees different
// hosts: 127.0.0.5, 127.0.0.6, ...), sends raw requests and reads raw bytes with time limits, so a
// test can see exactly what went over the wire, including a connection closed without a reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace testing_support {

class RawHttpClient {
public:
    RawHttpClient() = default;
    ~RawHttpClient() { Close(); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    // Connects from `localAddress` to 127.0.0.1:`port`. False with the errno kept in m_error.
    bool Connect(const char* localAddress, std::uint16_t port, const char* serverAddress = "127.0.0.1") {
        Close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            m_error = errno;
            return false;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, localAddress, &local.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            m_error = errno;
            Close();
            return false;
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, serverAddress, &server.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            m_error = errno;
            Close();
            return false;
        }
        return true;
    }

    bool Send(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                m_error = errno;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Appends to m_received until it holds at least `total` bytes, the peer closes, or `timeout`
    // passes. True when `total` bytes are there.
    bool ReadUntilSize(std::size_t total, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_received.size() < total && !m_closed) {
            if (!ReadSome(deadline)) {
                break;
            }
        }
        return m_received.size() >= total;
    }

    // Reads until the peer closes (true) or `timeout` passes (false).
    bool ReadUntilClosed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_closed) {
            if (!ReadSome(deadline)) {
                break;
            }
        }
        return m_closed;
    }

    // Index just past the header block, or npos.
    std::size_t HeaderEnd() const {
        const auto p = m_received.find("\r\n\r\n");
        return p == std::string::npos ? p : p + 4;
    }
    std::string Headers() const {
        const auto end = HeaderEnd();
        return end == std::string::npos ? std::string() : m_received.substr(0, end);
    }
    std::string Body() const {
        const auto end = HeaderEnd();
        return end == std::string::npos ? std::string() : m_received.substr(end);
    }

    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int m_fd = -1;
    int m_error = 0;
    bool m_closed = false;
    std::string m_received;

private:
    bool ReadSome(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            m_closed = true;  // orderly close or reset
            return false;
        }
        m_received.append(buf, static_cast<std::size_t>(n));
        return true;
    }
};

// Decodes an HTTP/1.1 chunked body as far as it is complete.
inline std::string DecodeChunked(const std::string& body) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto lineEnd = body.find("\r\n", pos);
        if (lineEnd == std::string::npos) {
            break;
        }
        const std::size_t size = std::stoul(body.substr(pos, lineEnd - pos), nullptr, 16);
        if (size == 0 || lineEnd + 2 + size > body.size()) {
            break;
        }
        out.append(body, lineEnd + 2, size);
        pos = lineEnd + 2 + size + 2;
    }
    return out;
}

}  // namespace testing_support
