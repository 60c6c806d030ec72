/*
 * Sends a multicast search from each usable local address and downloads the descriptions that the
 * answers point to. One loop in CSearch::Run does both on the calling thread: curl_multi_poll
 * waits on the search sockets and the HTTP transfers together, ReadAnswers and OnAnswer turn
 * datagrams into transfers, and CollectFinished stores their bodies. Each accepted location stays
 * in m_locations until the search ends, which also serves to drop duplicates. CSearchCancel is the
 * only part meant to be called from another thread; it sets a flag and wakes the registered multi
 * handles.
 */
#include "platform/upnp/ssdp_search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "platform/upnp.h"
#include "platform/upnp/http_client.h"
#include "platform/upnp/network_interfaces.h"
#include "platform/upnp/ssdp_message.h"

namespace platform::upnp {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one UDP socket for one local address. Open must succeed before Send or Fd is used; the
// destructor closes the descriptor even if Open failed partway.
class CSearchSocket {
public:
    explicit CSearchSocket(std::string address) : m_address(std::move(address)) {}
    ~CSearchSocket() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CSearchSocket(const CSearchSocket&) = delete;
    CSearchSocket& operator=(const CSearchSocket&) = delete;

    // Binds to the address (any port) and sends multicast through its interface.
    bool Open() {
        in_addr local{};
        if (inet_pton(AF_INET, m_address.c_str(), &local) != 1) {
            return false;
        }
        // Non-blocking, because ReadAnswers reads until recvfrom fails and would otherwise hang
        // once the queue is empty.
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            return false;
        }
        // The port stays 0, so the system picks a free one, and the answers come back to that
        // port.
        sockaddr_in bindAddr{};
        bindAddr.sin_family = AF_INET;
        bindAddr.sin_addr = local;
        const unsigned char ttl = 2;
        const unsigned char loop = 1;  // renderers on this host hear the search too
        return bind(m_fd, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof bindAddr) == 0 &&
               setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) == 0 &&
               setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
               setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    }

    void Send(const std::string& request) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(kSsdpPort);
        inet_pton(AF_INET, kSsdpGroup, &group.sin_addr);
        const ssize_t n = sendto(m_fd, request.data(), request.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&group), sizeof group);
        // Set by the first complete send and not cleared again, so a later failure does not make
        // the socket count as unable to send.
        if (n == static_cast<ssize_t>(request.size())) {
            m_sent = true;
        }
    }

    int Fd() const { return m_fd; }
    bool Sent() const { return m_sent; }
    const std::string& Address() const { return m_address; }

private:
    std::string m_address;
    int m_fd = -1;
    bool m_sent = false;
};

// One accepted LOCATION with its fetch. The entry remains after the transfer ends, whether it
// worked or not, so a repeated answer does not start the fetch again.
struct PendingLocation {
    std::string location;
    std::string host;
    std::string local;
    std::unique_ptr<CHttpTransfer> transfer;  // null once finished
    std::string body;
    bool fetched = false;
};

}  // namespace

// One search: its sockets and its description fetches. In the namespace rather than unnamed, so
// that CSearchCancel can let it register.
class CSearch {
public:
    CSearch(const UpnpNetworkOptions& options, std::string searchTarget, CSearchCancel* cancel)
        : m_options(options), m_target(std::move(searchTarget)), m_cancel(cancel) {}
    ~CSearch() {
        // m_multi is null when Run returned before creating it. Unregistering comes first: it
        // takes the mutex that Cancel holds while waking handles, so no wake-up can reach a handle
        // that is already cleaned up. Unfinished transfers are then detached before the multi
        // handle goes, and the easy handles are freed later with m_locations.
        if (m_multi != nullptr) {
            if (m_cancel != nullptr) {
                m_cancel->Unregister(m_multi);
            }
            for (PendingLocation& p : m_locations) {
                if (p.transfer) {
                    curl_multi_remove_handle(m_multi, p.transfer->Handle());
                }
            }
            curl_multi_cleanup(m_multi);
        }
    }
    CSearch(const CSearch&) = delete;
    CSearch& operator=(const CSearch&) = delete;

    HRESULT Run(std::vector<FetchedDescription>* out);

private:
    void ReadAnswers(CSearchSocket& socket);
    void OnAnswer(std::string_view datagram, const std::string& source, const std::string& local);
    void CollectFinished();

    bool Cancelled() const { return m_cancel != nullptr && m_cancel->Cancelled(); }

    // Held by reference, so the options must outlive the search.
    const UpnpNetworkOptions& m_options;
    std::string m_target;
    CSearchCancel* m_cancel;
    std::vector<std::unique_ptr<CSearchSocket>> m_sockets;
    std::vector<PendingLocation> m_locations;
    std::map<std::string, std::size_t> m_perHost;
    CURLM* m_multi = nullptr;
};

HRESULT CSearch::Run(std::vector<FetchedDescription>* out) {
    std::string request;
    if (!BuildMSearch(m_target, m_options.mx, &request)) {
        return E_INVALIDARG;
    }
    const std::vector<std::string> addresses =
        m_options.interfaceAddresses.empty() ? DefaultSearchAddresses() : m_options.interfaceAddresses;
    for (const std::string& address : addresses) {
        auto socket = std::make_unique<CSearchSocket>(address);
        // An address that cannot be opened is skipped; the search fails only when none can be
        // used.
        if (socket->Open()) {
            m_sockets.push_back(std::move(socket));
        }
    }
    if (m_sockets.empty()) {
        return UPNP_E_NETWORK;
    }
    EnsureCurlInitialised();
    m_multi = curl_multi_init();
    if (m_multi == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Registered before the first wait, so that Cancel can interrupt each one.
    if (m_cancel != nullptr) {
        m_cancel->Register(m_multi);
    }

    const auto start = SteadyClock::now();
    const auto windowEnd = start + std::chrono::milliseconds(m_options.searchWindowMs);
    // Fetches end by their own time-out; this is only a backstop should one not.
    const auto hardEnd = windowEnd + std::chrono::milliseconds(m_options.descriptionTimeoutMs + 1000);
    const int sends = std::max(1, m_options.searchSends);
    int sent = 0;
    auto nextSend = start;
    int running = 0;
    for (;;) {
        if (Cancelled()) {
            return E_ABORT;  // checked after each wait, which Cancel cuts short
        }
        const auto now = SteadyClock::now();
        const bool collecting = now < windowEnd;
        // `sent == 0` lets the first request go out even when the search window is zero. Repeats
        // go out only while the window is open.
        if (sent < sends && now >= nextSend && (collecting || sent == 0)) {
            for (auto& socket : m_sockets) {
                socket->Send(request);
            }
            ++sent;
            nextSend = now + std::chrono::milliseconds(m_options.sendIntervalMs);
            // Sent() remembers earlier successes, so this ends the search only if no socket has
            // ever managed to send.
            if (std::none_of(m_sockets.begin(), m_sockets.end(), [](const auto& s) { return s->Sent(); })) {
                return UPNP_E_NETWORK;
            }
        }
        if (!collecting) {
            m_sockets.clear();  // late answers are not read
            // `running` comes from the curl_multi_perform call of the previous pass, which ran
            // after the answers were read, so a transfer added in that pass is already counted.
            if (running == 0 || now >= hardEnd) {
                break;
            }
        }
        // While collecting, the loop must wake for the next send or the window's end, whichever is
        // sooner. Afterwards only the transfers and hardEnd matter.
        auto wakeAt = collecting ? windowEnd : hardEnd;
        if (collecting && sent < sends) {
            wakeAt = std::min(wakeAt, nextSend);
        }
        // Rounded up, because 0.4 ms rounded down to 0 would make the loop spin until the
        // deadline.
        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        std::vector<curl_waitfd> extra;
        // Entry i of `extra` belongs to socket i, which the loop after the poll relies on;
        // m_sockets must not change in between.
        for (const auto& socket : m_sockets) {
            extra.push_back(curl_waitfd{socket->Fd(), CURL_WAIT_POLLIN, 0});
        }
        // Returns early on an answer, on transfer activity or on a wake-up from Cancel. The wait
        // is capped at 1000 ms, so a deadline 2500 ms away is reached over several passes.
        curl_multi_poll(m_multi, extra.data(), static_cast<unsigned>(extra.size()),
                        static_cast<int>(std::clamp<long long>(waitMs, 0, 1000)), nullptr);
        for (std::size_t i = 0; i < extra.size(); ++i) {
            if ((extra[i].revents & CURL_WAIT_POLLIN) != 0) {
                ReadAnswers(*m_sockets[i]);
            }
        }
        // Runs after the answers are read, so new transfers start in the same pass.
        curl_multi_perform(m_multi, &running);
        CollectFinished();
    }

    // Reached only at the normal end, so `*out` is untouched on errors and on cancelling. Failed
    // or unfinished fetches are left out, the rest keep the order in which their answers were
    // accepted, and an empty list is still S_OK.
    out->clear();
    for (PendingLocation& p : m_locations) {
        if (p.fetched) {
            out->push_back(FetchedDescription{p.location, p.host, p.local, std::move(p.body)});
        }
    }
    return S_OK;
}

void CSearch::ReadAnswers(CSearchSocket& socket) {
    // A bounded number per wake-up, so a flood cannot keep the loop from its deadlines.
    std::string buffer(kMaxSsdpDatagram + 1, '\0');
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // With MSG_TRUNC the result is the datagram's full length, even beyond the buffer.
        // Oversized ones are therefore recognised and dropped below, before that length is used
        // for a view.
        const ssize_t n = recvfrom(socket.Fd(), buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Normally this means the queue is empty. Datagrams left after 256 reads keep the socket
        // readable, so the next poll reports it again.
        if (n < 0) {
            return;
        }
        if (static_cast<std::size_t>(n) > kMaxSsdpDatagram || from.sin_family != AF_INET) {
            continue;
        }
        char source[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &from.sin_addr, source, sizeof source) == nullptr) {
            continue;
        }
        OnAnswer(std::string_view(buffer.data(), static_cast<std::size_t>(n)), source, socket.Address());
    }
}

void CSearch::OnAnswer(std::string_view datagram, const std::string& source, const std::string& local) {
    SsdpAnswer answer;
    // The target is not empty once the search runs, so an answer without an ST cannot satisfy it.
    if (!ParseSsdpAnswer(datagram, &answer) || !TypeSatisfies(m_target, answer.st)) {
        return;
    }
    for (const PendingLocation& p : m_locations) {
        if (p.location == answer.location) {
            return;  // fetched once per search
        }
    }
    // The description is fetched only from the host that answered.
    if (m_locations.size() >= m_options.maxLocationsPerSearch ||
        m_perHost[source] >= m_options.maxLocationsPerHost || !UrlHostIs(answer.location, source)) {
        return;
    }
    HttpLimits limits;
    limits.connectTimeoutMs = m_options.connectTimeoutMs;
    limits.totalTimeoutMs = m_options.descriptionTimeoutMs;
    limits.maxBodyBytes = m_options.maxDocumentBytes;
    std::unique_ptr<CHttpTransfer> transfer = CHttpTransfer::Create(answer.location, source, limits);
    // If libcurl does not take the handle, the transfer is freed on return and no count has
    // changed.
    if (!transfer || curl_multi_add_handle(m_multi, transfer->Handle()) != CURLM_OK) {
        return;
    }
    ++m_perHost[source];
    m_locations.push_back(PendingLocation{answer.location, source, local, std::move(transfer), {}, false});
}

// Takes every completion libcurl has queued and matches it to its entry by easy handle. Anything
// but a good transfer with status 200 leaves `fetched` false.
void CSearch::CollectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        for (PendingLocation& p : m_locations) {
            if (p.transfer && p.transfer->Handle() == message->easy_handle) {
                const CURLcode code = message->data.result;  // read before the handle is removed
                curl_multi_remove_handle(m_multi, p.transfer->Handle());
                HttpResponse response;
                if (p.transfer->Finish(code, &response) == HttpOutcome::Ok && response.status == 200) {
                    p.body = std::move(response.body);
                    p.fetched = true;
                }
                // Freed only after its removal from the multi handle. The null transfer also marks
                // the entry as finished for the search's destructor.
                p.transfer.reset();
                break;
            }
        }
    }
}

void CSearchCancel::Cancel() {
    // The flag is set before the lock is taken, and Register adds its handle before testing the
    // flag. Whichever gets the mutex first, the wake-up happens: either the loop below finds the
    // handle, or Register sees the flag and wakes it itself.
    m_cancelled.store(true, std::memory_order_release);
    std::lock_guard lock(m_mutex);
    for (void* multi : m_running) {
        curl_multi_wakeup(static_cast<CURLM*>(multi));
    }
}

void CSearchCancel::Register(void* multi) {
    std::lock_guard lock(m_mutex);
    m_running.push_back(multi);
    if (Cancelled()) {
        // A wake-up sent before any wait is kept by libcurl and makes the next curl_multi_poll
        // return at once.
        curl_multi_wakeup(static_cast<CURLM*>(multi));
    }
}

void CSearchCancel::Unregister(void* multi) {
    // Waits for a Cancel that is going through the list, so the caller may destroy the handle once
    // this returns.
    std::lock_guard lock(m_mutex);
    std::erase(m_running, multi);
}

HRESULT SearchAndFetch(const UpnpNetworkOptions& options, const std::string& searchTarget,
                       std::vector<FetchedDescription>* out, CSearchCancel* cancel) {
    // A search cancelled beforehand opens no sockets and sends nothing.
    if (cancel != nullptr && cancel->Cancelled()) {
        return E_ABORT;
    }
    // Run blocks until the search ends, and the destructor then unregisters and cleans up before
    // this function returns, so `options` and `cancel` need to live only for the call.
    CSearch search(options, searchTarget, cancel);
    return search.Run(out);
}

}  // namespace platform::upnp
