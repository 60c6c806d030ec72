// The real service against a real renderer: gmediarender in a "renderer" namespace, found and
// driven from a "pc" namespace over a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "upnpnet_fixture.h"
#include "variant_args.h"
#include "tests/support/read_file.h"

extern char** environ;

using namespace platform;
using namespace upnpnet_test;

namespace {

using test_support::ReadFile;

// gmediarender takes this bare UUID after -u. The device reports it with "uuid:" in front, which
// is the form the test compares.
constexpr const char* kUdn = "11111111-2222-3333-4444-555555555555";
constexpr int kRendererPort = 49494;

// Tries each colon-separated PATH folder for a file this process may execute. With PATH unset it
// looks in /usr/bin and /bin. The test uses the answer to skip, not fail, on machines without the
// renderer.
bool InPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// gmediarender in the renderer namespace; stopped (SIGTERM, then SIGKILL) on destruction.
class RendererProcess {
public:
    // Runs the renderer through "ip netns exec", so its sockets belong to the namespace `ns`. The
    // fakesink output discards the audio, so no sound device is needed. A process id of 0 or less
    // from StartProgram counts as not started.
    RendererProcess(const std::string& ns, const std::string& interface, const std::string& log) {
        const std::vector<std::string> argv = {"ip",
                                               "netns",
                                               "exec",
                                               ns,
                                               "gmediarender",
                                               "-I",
                                               interface,
                                               "-p",
                                               std::to_string(kRendererPort),
                                               "-f",
                                               "Test Renderer",
                                               "-u",
                                               kUdn,
                                               "--gstout-audiosink",
                                               "fakesink",
                                               "--logfile",
                                               "stdout"};
        m_pid = StartProgram(argv, log);
    }
    ~RendererProcess() {
        if (m_pid <= 0) {
            return;
        }
        kill(m_pid, SIGTERM);
        // Up to 300 polls 10 ms apart give the renderer about 3 s to end by itself before SIGKILL.
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            // With WNOHANG this returns 0 while the process still runs, and its id once it has
            // ended. That call also reaps it, so the id must not be signalled afterwards.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(m_pid, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this blocking wait comes to an end and leaves no
        // zombie behind.
        waitpid(m_pid, nullptr, 0);
    }
    // A copy would signal and wait for the same process id a second time, perhaps after the system
    // has given it to another process.
    RendererProcess(const RendererProcess&) = delete;
    RendererProcess& operator=(const RendererProcess&) = delete;
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

// Serves "/as.wav": a WAV header of unknown length and then silence at the stream rate.
class StreamServer {
public:
    // The port in the zeroed address is 0, so the system picks a free one, and the daemon is then
    // asked which it got. If the daemon does not start, Port() stays 0, which the test checks.
    explicit StreamServer(const char* address) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        // Read sleeps to pace the stream. With a thread for each connection, that sleep holds up
        // its own connection and no other.
        m_daemon = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0,
                                    nullptr, nullptr, &StreamServer::OnRequest, this, MHD_OPTION_SOCK_ADDR,
                                    &a, MHD_OPTION_END);
        if (m_daemon != nullptr) {
            m_port = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
        }
    }
    ~StreamServer() {
        // Set before the daemon is stopped: stopping waits for the connection threads, and a
        // stream that has no end of its own finishes only when Read sees this flag.
        m_stop = true;
        if (m_daemon != nullptr) {
            MHD_stop_daemon(m_daemon);
        }
    }
    int Port() const { return m_port; }
    int StreamRequests() const { return m_requests; }

private:
    struct Reader {
        StreamServer* server;
        std::uint64_t sent = 0;
    };

    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, std::size_t*, void** conCls) {
        auto* self = static_cast<StreamServer*>(cls);
        if (*conCls == nullptr) {
            *conCls = self;  // answer on the second call, so the connection may stay open
            return MHD_YES;
        }
        // MHD_NO makes libmicrohttpd close the connection without an answer. Only a GET of the
        // stream path gets past here, so a HEAD or another path does not count as a stream
        // request.
        if (std::strcmp(method, "GET") != 0 || std::strcmp(url, "/as.wav") != 0) {
            return MHD_NO;
        }
        ++self->m_requests;
        // The response owns the Reader and releases it through Free. The 4096-byte block size
        // leaves room for the 58-byte header in the first read.
        MHD_Response* response = MHD_create_response_from_callback(
            MHD_SIZE_UNKNOWN, 4096, &StreamServer::Read, new Reader{self}, &StreamServer::Free);
        MHD_add_response_header(response, "Content-Type", "audio/wav");
        const MHD_Result r = MHD_queue_response(connection, MHD_HTTP_OK, response);
        // Drops only this function's reference. The queued response keeps its own until the
        // connection is done with it.
        MHD_destroy_response(response);
        return r;
    }

    static ssize_t Read(void* cls, std::uint64_t, char* buffer, std::size_t max) {
        auto* reader = static_cast<Reader*>(cls);
        if (reader->server->m_stop) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        // `sent` is 0 only on the first call for a response, so each connection gets the header
        // once, in a piece of its own, before the silence.
        if (reader->sent == 0) {
            // RIFF size 0, 18-byte fmt chunk (PCM, 2 channels, 32000 Hz, 16 bits), fact, data size 0.
            static const unsigned char header[58] = {
                'R',  'I', 'F', 'F', 0,  0,   0,   0,   'W', 'A',  'V',  'E', 'f', 'm',  't',
                ' ',  18,  0,   0,   0,  1,   0,   2,   0,   0x00, 0x7D, 0,   0,   0x00, 0xF4,
                0x01, 0,   4,   0,   16, 0,   0,   0,   'f', 'a',  'c',  't', 4,   0,    0,
                0,    0,   0,   0,   0,  'd', 'a', 't', 'a', 0,    0,    0,   0};
            std::memcpy(buffer, header, sizeof header);
            reader->sent = sizeof header;
            return sizeof header;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // 32000 frames a second of 2 channels with 2 bytes each are 128000 bytes a second, so 10
        // ms are 1280 bytes. A smaller buffer gets less for the same sleep.
        const std::size_t n = std::min<std::size_t>(max, 1280);  // 10 ms of audio
        std::memset(buffer, 0, n);
        reader->sent += n;
        return static_cast<ssize_t>(n);
    }

    static void Free(void* cls) { delete static_cast<Reader*>(cls); }

    MHD_Daemon* m_daemon = nullptr;
    int m_port = 0;
    // Atomic, as the destructor writes it while connection threads read it in Read.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
};

// A temporary file for the renderer's log, removed with its folder at the end.
struct LogFile {
    LogFile() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal. On failure both strings stay empty, and the test stops
        // at its check of `path`.
        char dir[] = "/tmp/sonvelle-gmr-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            folder = dir;
            path = folder + "/gmediarender.log";
        }
    }
    ~LogFile() {
        if (!folder.empty()) {
            // rmdir removes only an empty folder, so the log has to go first.
            unlink(path.c_str());
            rmdir(folder.c_str());
        }
    }
    std::string folder;
    std::string path;
};

}  // namespace

// Finds the renderer by search, checks what its description says, then drives it through both
// services: load the stream, play it, set the volume and read it back. Failures that may lie with
// the renderer print its log.
TEST(Gmediarender, IsFoundAndDrivenFromAnotherHost) {
    if (!InPath("gmediarender")) {
        GTEST_SKIP() << "gmediarender is not installed";
    }
    TwoHostNetwork net;
    REQUIRE_NETWORK(net);
    LogFile logFile;
    ASSERT_FALSE(logFile.path.empty());
    const std::string& log = logFile.path;
    StreamServer stream(TwoHostNetwork::kPcAddress);
    ASSERT_NE(stream.Port(), 0);
    // Declared after the network, the log and the stream server, so it is destroyed before them:
    // the renderer is stopped while everything it uses still exists.
    RendererProcess renderer(net.RendererNamespace(), net.RendererInterface(), log);
    ASSERT_TRUE(renderer.Started());

    // It is ready about 0.1 s after the start; a few searches allow for a slow machine.
    UpnpNetworkOptions options = FastOptions();
    options.searchWindowMs = 1500;
    options.actionTimeoutMs = 5000;
    CRealUpnpSystem system(options);
    std::vector<std::shared_ptr<IUPnPDevice>> devices;
    HRESULT hr = E_FAIL;
    // Ends at the first search that finds something. An empty result is tried again, up to six
    // windows of 1.5 s, but a search that returns an error fails the test at once.
    for (int attempt = 0; attempt < 6 && devices.empty(); ++attempt) {
        devices = Search(system, &hr);
        ASSERT_EQ(hr, S_OK);
    }
    ASSERT_EQ(devices.size(), 1u) << ReadFile(log);
    const auto& device = devices[0];
    std::optional<WString> manufacturer, presentation, udn;
    device->get_ManufacturerName(&manufacturer);
    device->get_PresentationURL(&presentation);
    device->get_UniqueDeviceName(&udn);
    EXPECT_EQ(FriendlyName(device), "Test Renderer");
    EXPECT_TRUE(manufacturer.has_value() && !manufacturer->empty());
    EXPECT_EQ(Text(udn), std::string("uuid:") + kUdn);
    // Its presentationURL element is empty: it resolves to the base, whose host and port make the
    // display name "Test Renderer(10.77.0.2:49494)".
    ASSERT_TRUE(presentation.has_value());
    EXPECT_EQ(Text(presentation).rfind("http://10.77.0.2:49494", 0), 0u) << Text(presentation);
    const std::string hostPort = Text(presentation).substr(7, Text(presentation).find('/', 7) - 7);
    EXPECT_EQ(FriendlyName(device) + "(" + hostPort + ")", "Test Renderer(10.77.0.2:49494)");

    std::shared_ptr<IUPnPServices> services;
    ASSERT_EQ(device->get_Services(&services), S_OK);
    std::shared_ptr<IUPnPService> av, rc;
    ASSERT_EQ(services->get_Item(u"urn:upnp-org:serviceId:AVTransport", &av), S_OK);
    ASSERT_EQ(services->get_Item(u"urn:upnp-org:serviceId:RenderingControl", &rc), S_OK);

    // The address is the "pc" end of the veth pair, since the renderer must reach the stream from
    // its own namespace, where this side's loopback does not exist.
    const WString url = Widen("http://" + std::string(TwoHostNetwork::kPcAddress) + ":" +
                              std::to_string(stream.Port()) + "/as.wav");
    VARIANT out, ret;
    EXPECT_EQ(
        av->InvokeAction(u"SetAVTransportURI", Args({MakeUI4(0), MakeBSTR(url), MakeBSTR(u"")}), &out, &ret),
        S_OK)
        << ReadFile(log);
    EXPECT_EQ(av->InvokeAction(u"Stop", Args({MakeUI4(0)}), &out, &ret), S_OK);
    EXPECT_EQ(av->InvokeAction(u"Play", Args({MakeUI4(0), MakeBSTR(u"1")}), &out, &ret), S_OK);
    // Play makes it open the stream.
    const auto start = std::chrono::steady_clock::now();
    // Play may be answered before the renderer has opened the stream, so the request count is
    // polled for up to 10 s.
    while (stream.StreamRequests() == 0 && SecondsSince(start) < 10.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(stream.StreamRequests(), 1) << ReadFile(log);

    EXPECT_EQ(
        rc->InvokeAction(u"SetVolume", Args({MakeUI4(0), MakeBSTR(u"Master"), MakeUI2(37)}), &out, &ret),
        S_OK);
    ASSERT_EQ(rc->InvokeAction(u"GetVolume", Args({MakeUI4(0), MakeBSTR(u"Master")}), &out, &ret), S_OK);
    // An ASSERT, because the next lines index the first element. The 37 written by SetVolume must
    // come back as the single out argument, typed as a 16-bit unsigned value.
    ASSERT_EQ(out.parray->elements.size(), 1u);
    EXPECT_EQ(out.parray->elements[0].vt, VT_UI2);
    EXPECT_EQ(out.parray->elements[0].intVal, 37u);
    EXPECT_EQ(av->InvokeAction(u"Stop", Args({MakeUI4(0)}), &out, &ret), S_OK);
    // An action its description does not declare is refused before anything is sent.
    EXPECT_EQ(av->InvokeAction(u"Frobnicate", Args({MakeUI4(0)}), &out, &ret), UPNP_E_INVALID_ACTION);
}
