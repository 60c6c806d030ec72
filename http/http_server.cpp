#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/pcm_ring_source.h"
#include "http/stream_form.h"
#include "http/stream_reader.h"
#include "http/stream_source.h"
#include "http/stream_type.h"
#include "platform/clock.h"

const char kNotFoundPage[] = "<html><head><title>File not found</title></head><body>File not found</body></html>";
static_assert(sizeof(kNotFoundPage) - 1 == kNotFoundPageSize);

namespace {

// Per-request context markers. The first marks a request the handler has seen once (the library
// calls the handler again for it); the second a request that has been answered. The library calls
// the handler yet again for an answered request while the daemon is being stopped (queueing then
// reports success without queueing), and that call must not create a second stream.
char s_requestMarker;
char s_answeredMarker;

MHD_Result QueueNotFound(MHD_Connection* connection) {
    MHD_Response* response = MHD_create_response_from_buffer(
        kNotFoundPageSize, const_cast<char*>(kNotFoundPage), MHD_RESPMEM_PERSISTENT);
    const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, response);
    MHD_destroy_response(response);
    return result;
}

// A HEAD of the stream is answered by a response of unknown size whose reader the library never
// calls (it sends no body for HEAD); should it ever, the body ends at once.
ssize_t ReadNothing(void* /*cls*/, std::uint64_t /*pos*/, char* /*buf*/, std::size_t /*max*/) {
    return MHD_CONTENT_READER_END_OF_STREAM;
}

// What every answer for a stream carries, HEAD and GET alike. Renderers that check a stream
// before they play it (many ask HEAD first, with "getcontentFeatures.dlna.org: 1") want its type
// and DLNA's description of a live stream that cannot seek; they are sent to every client, which
// costs the others nothing. The body is never chunked, for HTTP/1.1 requests too, since some
// renderers play chunk framing as silence: it is close-delimited (the library's HTTP/1.0-compatible
// mode adds "Connection: close" and ends the body with the connection), and the status line stays
// HTTP/1.1.
bool DescribeStream(MHD_Response* response, const StreamForm& form) {
    const std::string type = StreamMimeType(form);
    const std::string features = StreamDlnaFeatures(form);
    return MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END) == MHD_YES &&
           MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str()) == MHD_YES &&
           MHD_add_response_header(response, "transferMode.dlna.org", stream_type::kDlnaTransferMode) == MHD_YES &&
           MHD_add_response_header(response, "contentFeatures.dlna.org", features.c_str()) == MHD_YES;
}

MHD_Result QueueStreamHead(MHD_Connection* connection, const StreamForm& form) {
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockSize, ReadNothing, nullptr, nullptr);
    if (response == nullptr) {
        return MHD_NO;
    }
    const MHD_Result result =
        DescribeStream(response, form) ? MHD_queue_response(connection, MHD_HTTP_OK, response) : MHD_NO;
    MHD_destroy_response(response);
    return result;
}

// The source that serves the stream `path` names: the one registered for its form. "/as.wav" is
// the capture's own stream as long as no PCM source of the capture's rates was registered; once
// they were, a capture without 32000 Hz has none. Null: not found.
IStreamSource* SourceOfPath(const char* path, StreamForm* form) {
    const std::optional<StreamForm> named = StreamFormOfPath(path);
    if (!named.has_value()) {
        return nullptr;
    }
    *form = *named;
    IStreamSource* source = FindStreamSource(*named);
    if (source == nullptr && *named == kDefaultStreamForm && !WavStreamSourceRegistered()) {
        source = &CaptureStreamSource();
    }
    return source;
}

// The connection's IPv4 peer, network order; 0 when the library cannot tell.
std::uint32_t ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr || info->client_addr->sa_family != AF_INET) {
        return 0;
    }
    sockaddr_in in;
    std::memcpy(&in, info->client_addr, sizeof in);
    return in.sin_addr.s_addr;
}

// The connection's socket; -1 when the library cannot tell.
int ClientSocket(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

}  // namespace

MHD_Daemon* StartHttpDaemon() {
    EnsureCaptureStreamSource();
    // MHD_USE_INTERNAL_POLLING_THREAD (8) is the flag older releases call MHD_USE_SELECT_INTERNALLY:
    // the daemon runs its own threads. IPv4 on all interfaces, no TLS, no debug output.
    return MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, kHttpPort, AcceptPolicy, nullptr, HandleRequest,
                            const_cast<char*>(kNotFoundPage), MHD_OPTION_THREAD_POOL_SIZE,
                            static_cast<unsigned int>(kHttpThreadPoolSize), MHD_OPTION_END);
}

void StopHttpDaemon(MHD_Daemon* daemon) {
    if (daemon == nullptr) {
        return;
    }
    g_bDaemonStopping.store(true);
    g_streamWakeup.Notify();
    MHD_stop_daemon(daemon);
    g_bDaemonStopping.store(false);
}

bool CSonvellerApp::RestartHttpServer() {
    std::lock_guard lock(m_daemonLock);  // the main thread may be trying to start it meanwhile
    if (m_hDaemon != nullptr) {
        StopHttpDaemon(m_hDaemon);
        m_hDaemon = nullptr;
    }
    platform::Sleep(1000);
    m_hDaemon = StartHttpDaemon();
    return m_hDaemon != nullptr;
}

MHD_Result AcceptPolicy(void* /*cls*/, const struct sockaddr* addr, socklen_t addrlen) {
    if (addr == nullptr || addr->sa_family != AF_INET || addrlen < static_cast<socklen_t>(sizeof(sockaddr_in))) {
        return MHD_NO;
    }
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    const auto* b = reinterpret_cast<const unsigned char*>(&in.sin_addr.s_addr);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);

    const platform::WString allowed = g_strAllowedClient.Get();
    if (allowed == u"ALL" || allowed == platform::Widen(text)) {
        return MHD_YES;
    }
    // A current renderer answers from there.
    return RendererAt(in.sin_addr.s_addr) ? MHD_YES : MHD_NO;
}

MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* /*uploadData*/, std::size_t* /*uploadDataSize*/,
                         void** conCls) {
    (void)cls;
    const bool head = std::strcmp(method, "HEAD") == 0;
    if (!head && std::strcmp(method, "GET") != 0) {
        return MHD_NO;
    }
    if (*conCls == &s_answeredMarker) {
        return MHD_NO;
    }
    if (*conCls != &s_requestMarker) {
        *conCls = &s_requestMarker;
        return MHD_YES;
    }
    *conCls = &s_answeredMarker;

    StreamForm form;
    IStreamSource* source = SourceOfPath(url, &form);
    if (head) {
        // The stream's headers and no body: no session, so neither g_bStreaming nor the last-read
        // tick moves for a renderer that only looks.
        return source != nullptr ? QueueStreamHead(connection, form) : QueueNotFound(connection);
    }
    if (source != nullptr) {
        auto* session = new (std::nothrow) StreamSession;
        if (session != nullptr) {
            session->source = source;
            const int fd = ClientSocket(connection);
            if (fd >= 0) {
                // What waits in the kernel for a client stays small, so that a client that stops
                // reading is seen behind (or stalled) within seconds instead of after megabytes.
                const int sendBuffer = kStreamSendBufferBytes;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
            }
            OpenStreamSession(session, ClientAddress(connection), fd);
            MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockSize, ReadStream,
                                                                       session, FreeStreamSession);
            if (response == nullptr) {
                // No response owns the session: release it here, which also uncounts it, so the
                // supervisor sees no client rather than one that never reads.
                FreeStreamSession(session);
                return MHD_NO;
            }
            if (!DescribeStream(response, form)) {
                MHD_destroy_response(response);  // releases the session through its free callback
                return MHD_NO;
            }
            const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
            MHD_destroy_response(response);
            return result;
        }
    }
    return QueueNotFound(connection);
}
