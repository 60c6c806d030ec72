// The HTTP server: a libmicrohttpd daemon on port 8989 serving the stream in each form registered
// (stream_source.h), each at its own path (stream_form.h): "/as.wav", the WAV stream at 32000 Hz,
// and "/as-<rate>.<wav|flac|l16>". GET gets the endless stream, HEAD its headers alone (no stream
// session); both say its type (audio/wav, audio/flac, audio/L16;rate=R;channels=2) and DLNA fields,
// and the body is never chunked. A session starts at the live edge, on a boundary a decoder can
// start from: the header (WAV's, FLAC's STREAMINFO), then whole frames. Other paths, and forms not
// served, get the not-found page; other methods are closed unanswered.
// A connection is admitted when a current renderer answers from its address or g_strAllowedClient
// names it (allowed_client.h); a stream request is attributed to its renderer when it opens. The
// stream is read from the source registered for its form (served_streams.h); a server started
// without the capture's sources (tests, tools) serves the capture's PCM as "/as.wav", which
// StartHttpDaemon registers.
//
// Threads: StartHttpDaemon / StopHttpDaemon run on the main thread (startup, shutdown) and on the
// supervisor thread (CSonvellerApp::RestartHttpServer); the callbacks run on the daemon's 20 pool
// threads. The caller owns the returned daemon and stops it exactly once.
#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t kHttpPort = 8989;
constexpr unsigned kHttpThreadPoolSize = 20;
constexpr std::size_t kStreamBlockSize = 65536;
// The send buffer asked for on a stream connection (the kernel doubles it): about half a second of
// the default form waits there at most.
constexpr int kStreamSendBufferBytes = 65536;

extern const char kNotFoundPage[];
constexpr std::size_t kNotFoundPageSize = 82;

// MHD_start_daemon with the server's fixed parameters; null when it cannot start (port taken).
MHD_Daemon* StartHttpDaemon();
// Stops a daemon started by StartHttpDaemon (null: nothing). Every open response is destroyed.
void StopHttpDaemon(MHD_Daemon* daemon);

MHD_Result AcceptPolicy(void* cls, const struct sockaddr* addr, socklen_t addrlen);
MHD_Result HandleRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* uploadData, std::size_t* uploadDataSize,
                         void** conCls);
