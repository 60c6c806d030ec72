/*
 * Carries out bounded HTTP exchanges with one permitted host through libcurl. Create checks the
 * URL and sets up the handle, and SetPost may then turn the GET into a POST. The transfer is run
 * either by Perform or by a caller that drives Handle() and passes the resulting code to Finish.
 * OnBody gathers the body inside the object and Finish moves it out; the too-large mark is never
 * reset, so each exchange needs its own object.
 */
#include "platform/upnp/http_client.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace platform::upnp {

namespace {

// Reads one part of a parsed URL; nullopt-like empty result with false when absent.
bool GetPart(CURLU* url, CURLUPart part, std::string* out) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return false;
    }
    out->assign(value);
    // libcurl allocated this string, so it is copied first and then released with libcurl's own
    // function.
    curl_free(value);
    return true;
}

// Parses `url` into `handle` and checks it against `host`.
bool ParseAndCheck(CURLU* handle, const std::string& url, const std::string& host) {
    // Without flags libcurl does not guess a scheme, and the fresh handle has no base URL, so
    // relative or scheme-less text fails here.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    std::string part;
    if (!GetPart(handle, CURLUPART_SCHEME, &part) || part != "http") {
        return false;
    }
    // One of these parts is enough to refuse the URL, even when its host matches.
    if (GetPart(handle, CURLUPART_USER, &part) || GetPart(handle, CURLUPART_PASSWORD, &part) ||
        GetPart(handle, CURLUPART_OPTIONS, &part)) {
        return false;
    }
    // The host is compared as text, so a name that would resolve to the same address is refused.
    // The port is not compared.
    return GetPart(handle, CURLUPART_HOST, &part) && part == host;
}

}  // namespace

void EnsureCurlInitialised() {
    static std::once_flag once;
    // Threads that arrive during the first call wait until the initialisation has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool UrlHostIs(const std::string& url, const std::string& host) {
    EnsureCurlInitialised();
    CURLU* handle = curl_url();
    if (handle == nullptr) {
        return false;
    }
    const bool ok = ParseAndCheck(handle, url, host);
    curl_url_cleanup(handle);
    return ok;
}

std::unique_ptr<CHttpTransfer> CHttpTransfer::Create(const std::string& url, const std::string& allowedHost,
                                                     const HttpLimits& limits) {
    EnsureCurlInitialised();
    std::unique_ptr<CHttpTransfer> transfer(new CHttpTransfer());
    transfer->m_url = curl_url();
    transfer->m_curl = curl_easy_init();
    // On this and the later null returns, the destructor frees whatever handles were already made.
    if (transfer->m_url == nullptr || transfer->m_curl == nullptr ||
        !ParseAndCheck(transfer->m_url, url, allowedHost)) {
        return nullptr;
    }
    transfer->m_maxBody = limits.maxBodyBytes;
    // libcurl reads a zero time-out as "use the default", which for the whole transfer means no
    // limit, so zero becomes 1 ms. The connect time is also capped by the total: 2000 ms to
    // connect with 1500 ms in total gives 1500.
    const long total = static_cast<long>(std::max<std::uint32_t>(limits.totalTimeoutMs, 1));
    const long connect =
        std::min(static_cast<long>(std::max<std::uint32_t>(limits.connectTimeoutMs, 1)), total);
    CURL* c = transfer->m_curl;
    // The handle that was checked is the one used, so the URL is not parsed a second time. libcurl
    // does not take ownership of it; m_url has to live as long as the transfer.
    bool ok = curl_easy_setopt(c, CURLOPT_CURLU, transfer->m_url) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK;
    // The "*" matches every host, so proxy settings from the environment do not apply.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOPROXY, "*") == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)) == CURLE_OK;
    ok =
        ok && curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    // Keeps libcurl from using signals for time-outs, which does not work in a program with
    // several threads.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect) == CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total) == CURLE_OK;
    // Stops a transfer early when the announced length is too big; a body without an announced
    // length is caught by OnBody.
    ok = ok && curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes)) ==
                   CURLE_OK;
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CHttpTransfer::OnBody) == CURLE_OK;
    // The callback gets the object's heap address, which stays the same when the unique_ptr is
    // moved.
    ok = ok && curl_easy_setopt(c, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK;
    if (!ok) {
        return nullptr;
    }
    return transfer;
}

CHttpTransfer::~CHttpTransfer() {
    // The easy handle goes first because it still refers to the URL handle and the header list.
    if (m_curl != nullptr) {
        curl_easy_cleanup(m_curl);
    }
    if (m_url != nullptr) {
        curl_url_cleanup(m_url);
    }
    if (m_headers != nullptr) {
        curl_slist_free_all(m_headers);
    }
}

void CHttpTransfer::SetPost(std::string body, const std::vector<std::string>& headers) {
    m_postBody = std::move(body);
    for (const std::string& header : headers) {
        // A failed append returns null and leaves the list intact. Keeping the old head means the
        // destructor can still free it.
        if (curl_slist* next = curl_slist_append(m_headers, header.c_str())) {
            m_headers = next;
        }
    }
    // No "Expect: 100-continue" round trip: devices answer the request as it comes.
    if (curl_slist* next = curl_slist_append(m_headers, "Expect:")) {
        m_headers = next;
    }
    curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so m_postBody must not change until the transfer ends. The
    // explicit size below lets the body contain zero bytes.
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDS, m_postBody.c_str());
    curl_easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postBody.size()));
}

std::size_t CHttpTransfer::OnBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* self = static_cast<CHttpTransfer*>(userData);
    const std::size_t n = size * count;
    // The stored body never exceeds the limit, so the subtraction cannot wrap, while adding the
    // sizes could. With a limit of 10 and 8 bytes held, a chunk of 2 is stored and a chunk of 3
    // ends the transfer.
    if (n > self->m_maxBody - self->m_body.size()) {
        self->m_tooLarge = true;
        return 0;  // makes libcurl end the transfer with CURLE_WRITE_ERROR
    }
    self->m_body.append(data, n);
    return n;
}

HttpOutcome CHttpTransfer::Finish(CURLcode code, HttpResponse* response) {
    // Tested first because a stop by OnBody is reported as a write error, which would otherwise
    // count as Failed. The response is filled in only for Ok.
    if (m_tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return HttpOutcome::TooLarge;
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return HttpOutcome::TimedOut;
    }
    if (code != CURLE_OK) {
        return HttpOutcome::Failed;
    }
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    response->status = status;
    response->body = std::move(m_body);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    m_body.clear();
    return HttpOutcome::Ok;
}

HttpOutcome CHttpTransfer::Perform(HttpResponse* response) {
    return Finish(curl_easy_perform(m_curl), response);
}

}  // namespace platform::upnp
