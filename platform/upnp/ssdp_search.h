// One SSDP search with the fetching of the description documents it turns up.
//
// M-SEARCH goes out from one UDP socket per search address (bound to that address, multicast sent
// through its interface). Answers are read until the window closes; each valid answer whose
// LOCATION names the host it came from starts a fetch of that description at once (one fetch per
// distinct LOCATION), so a search ends at most a description time-out after the window.
//
// Threads: any; one call uses only its own sockets and transfers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/upnp/network_options.h"

namespace platform::upnp {

struct FetchedDescription {
    std::string location;  // the description's URL, as the answer gave it
    std::string host;      // the address the answer came from (= LOCATION's host)
    std::string local;     // the local address of the search socket the answer came in on
    std::string body;      // the document, at most maxDocumentBytes long
};

// Ends the searches that run with it: Cancel (any thread) makes a search under way return at once,
// its wait cut short, and every later one return before it sends anything. Searches register
// themselves while they run.
class CSearchCancel {
public:
    void Cancel();
    bool Cancelled() const { return m_cancelled.load(std::memory_order_acquire); }

private:
    friend class CSearch;
    // A running search's wait, to be cut short (registered while the search runs).
    void Register(void* multi);
    void Unregister(void* multi);

    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::vector<void*> m_running;  // CURLM handles
};

// Searches for `searchTarget` and returns the descriptions fetched with status 200, in the order
// their first answers arrived. S_OK also when nothing answered; UPNP_E_NETWORK when no search
// address could be used (no socket bound, no datagram sent); E_INVALIDARG for a target that cannot
// go into the request; E_ABORT when `cancel` (optional) was cancelled before or during the search.
HRESULT SearchAndFetch(const UpnpNetworkOptions& options, const std::string& searchTarget,
                       std::vector<FetchedDescription>* out, CSearchCancel* cancel = nullptr);

}  // namespace platform::upnp
