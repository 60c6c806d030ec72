// HTTP exchanges with a device (description, SCPD, SOAP), on libcurl.
//
// Every exchange is fenced in: only "http" URLs whose host is the one address the device answered
// the search from (no user info, no name look-up, no proxy), no redirects followed, no compressed
// bodies, a connect and a total time-out, and a body size limit.
//
// Threads: a transfer belongs to the thread that made it. Different transfers may run on different
// threads at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace platform::upnp {

struct HttpLimits {
    std::uint32_t connectTimeoutMs = 2000;
    std::uint32_t totalTimeoutMs = 4000;
    std::size_t maxBodyBytes = 256 * 1024;
};

enum class HttpOutcome {
    Ok,        // a complete response arrived (any status)
    Failed,    // connection refused or reset, not HTTP, ...
    TimedOut,  // connect or total time-out
    TooLarge,  // the body is longer than the limit
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Initialises libcurl once per process (thread-safe); called before any transfer is made.
void EnsureCurlInitialised();

// True when `url` is an absolute "http" URL, without user info, whose host is `host` (a dotted IPv4
// address). The URL is read the way libcurl reads it, so what is checked is what would be used.
bool UrlHostIs(const std::string& url, const std::string& host);

class CHttpTransfer {
public:
    // A GET of `url`; null when the URL fails UrlHostIs(url, allowedHost) or libcurl cannot set it up.
    static std::unique_ptr<CHttpTransfer> Create(const std::string& url, const std::string& allowedHost,
                                                 const HttpLimits& limits);
    ~CHttpTransfer();
    CHttpTransfer(const CHttpTransfer&) = delete;
    CHttpTransfer& operator=(const CHttpTransfer&) = delete;

    // Makes it a POST of `body` with the extra header lines `headers` ("Name: value").
    void SetPost(std::string body, const std::vector<std::string>& headers);

    // The easy handle, for a caller that runs it in a multi handle.
    CURL* Handle() const { return m_curl; }
    // Classifies the finished transfer (`code` as libcurl reported it) and hands over the response.
    HttpOutcome Finish(CURLcode code, HttpResponse* response);
    // Runs the transfer on the calling thread.
    HttpOutcome Perform(HttpResponse* response);

private:
    CHttpTransfer() = default;
    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userData);

    CURL* m_curl = nullptr;
    CURLU* m_url = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_postBody;
    std::string m_body;
    std::size_t m_maxBody = 0;
    bool m_tooLarge = false;
};

}  // namespace platform::upnp
