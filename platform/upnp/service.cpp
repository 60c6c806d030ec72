/*
 * Carries out one UPnP action from the caller's VARIANTs to the typed result. InvokeAction drives
 * the whole path: it gets the declared arguments through LoadScpd, turns the in-arguments into
 * text, posts the SOAP request and types the reply's values by the same declaration. Both the SCPD
 * fetch and the action call go through NewTransfer, bound to the one stored host, and share a
 * single deadline. The cached SCPD is the only member that changes after construction, and
 * m_scpdLock guards it.
 */
#include "platform/upnp/service.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "platform/upnp/action_values.h"
#include "platform/upnp/http_client.h"
#include "platform/upnp/soap.h"

namespace platform::upnp {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 when it has passed.
std::uint32_t RemainingMs(SteadyClock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and the callers treat the deadline as
    // passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

// A value that can stand inside a quoted header value: printable ASCII without quotes.
bool IsHeaderSafe(std::string_view text) {
    // Bytes from 0x80 up are refused whichever way char is signed: as negative values they fail
    // the first test, as positive ones the second.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"'; });
}

// A transfer to `url` that may only go to `host`, given `budgetMs` in all (and no more than the
// options' connect timeout to connect), with a body no larger than a document may be; null when the
// URL is refused.
std::unique_ptr<CHttpTransfer> NewTransfer(const std::string& url, const std::string& host,
                                           const UpnpNetworkOptions& options, std::uint32_t budgetMs) {
    HttpLimits limits;
    // With a connect timeout of 3000 ms and 800 ms of budget left, connecting gets 800 ms.
    limits.connectTimeoutMs = std::min(options.connectTimeoutMs, budgetMs);
    limits.totalTimeoutMs = budgetMs;
    limits.maxBodyBytes = options.maxDocumentBytes;
    return CHttpTransfer::Create(url, host, limits);
}

// The first pair wins when a name is repeated. The result points into `values`, so it is valid
// only while that vector lives unchanged.
const std::string* FindValue(const SoapValues& values, std::string_view name) {
    for (const auto& [n, v] : values) {
        if (n == name) {
            return &v;
        }
    }
    return nullptr;
}

}  // namespace

CUpnpService::CUpnpService(const ServiceInfo& info, std::string host,
                           std::shared_ptr<const UpnpNetworkOptions> options)
    : m_serviceType(info.serviceType),
      m_controlUrl(info.controlUrl),
      m_scpdUrl(info.scpdUrl),
      m_host(std::move(host)),
      m_options(std::move(options)) {}

HRESULT CUpnpService::get_ServiceTypeIdentifier(WString* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = Widen(m_serviceType);
    return S_OK;
}

std::shared_ptr<const Scpd> CUpnpService::LoadScpd(std::uint32_t budgetMs) {
    std::lock_guard<std::mutex> lock(m_scpdLock);
    // A cached description is returned even with no budget left. With nothing cached, a missing
    // URL or a zero budget returns the null m_scpd.
    if (m_scpd || !m_scpdUrl || budgetMs == 0) {
        return m_scpd;
    }
    std::unique_ptr<CHttpTransfer> transfer = NewTransfer(*m_scpdUrl, m_host, *m_options, budgetMs);
    HttpResponse response;
    if (!transfer || transfer->Perform(&response) != HttpOutcome::Ok || response.status != 200) {
        return nullptr;
    }
    auto scpd = std::make_shared<Scpd>();
    if (!ParseScpd(response.body, scpd.get())) {
        return nullptr;
    }
    // Only a fully parsed description gets here. Once set it is not replaced, so callers can read
    // it without the lock through their own shared_ptr.
    m_scpd = std::move(scpd);
    return m_scpd;
}

HRESULT CUpnpService::InvokeAction(const WString& actionName, const VARIANT& inArgs, VARIANT* outArgs,
                                   VARIANT* retVal) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(m_options->actionTimeoutMs);
    const std::string action = Narrow(actionName);
    // The name becomes an XML element name and part of the quoted SOAPACTION header, so it is
    // checked before any network use.
    if (!IsSoapName(action)) {
        return UPNP_E_INVALID_ACTION;
    }
    // This shared_ptr has to stay in scope for the whole call, because `declared` points into the
    // description it owns.
    const std::shared_ptr<const Scpd> scpd = LoadScpd(RemainingMs(deadline));
    if (!scpd) {
        return UPNP_E_ACTION_REQUEST_FAILED;
    }
    const ScpdAction* declared = scpd->FindAction(action);
    if (declared == nullptr) {
        return UPNP_E_INVALID_ACTION;
    }

    // In-arguments: positional, matched to the declared in-arguments in order.
    static const std::vector<VARIANT> kNoArguments;
    const std::vector<VARIANT>* given = &kNoArguments;
    // An array VARIANT with a null parray falls through to the next test and is refused; only
    // VT_EMPTY stands for "no arguments".
    if (inArgs.vt == (VT_ARRAY | VT_VARIANT) && inArgs.parray) {
        given = &inArgs.parray->elements;
    } else if (inArgs.vt != VT_EMPTY) {
        return UPNP_E_INVALID_ARGUMENTS;
    }
    SoapValues arguments;
    std::size_t next = 0;
    for (const ScpdArgument& argument : declared->arguments) {
        if (argument.out) {
            continue;
        }
        std::string text;
        // `next` counts in-arguments only. For declared A (in), B (out), C (in), the caller's
        // elements 0 and 1 go to A and C; a missing element or one that does not convert ends the
        // call before anything is posted.
        if (next >= given->size() || !ArgumentToText((*given)[next], argument.dataType, &text)) {
            return UPNP_E_INVALID_ARGUMENTS;
        }
        arguments.emplace_back(argument.name, std::move(text));
        ++next;
    }
    // Surplus arguments are refused too: three given for two declared leaves `next` at 2.
    if (next != given->size()) {
        return UPNP_E_INVALID_ARGUMENTS;
    }
    std::string body;
    if (!BuildSoapRequest(m_serviceType, action, arguments, &body)) {
        return UPNP_E_INVALID_ARGUMENTS;
    }

    // Measured afresh, since the SCPD fetch may have used part of the time. With 5000 ms in all
    // and 1200 ms spent, the call gets at most 3800 ms.
    const std::uint32_t budgetMs = RemainingMs(deadline);
    if (!m_controlUrl || !IsHeaderSafe(m_serviceType) || budgetMs == 0) {
        return UPNP_E_ACTION_REQUEST_FAILED;
    }
    std::unique_ptr<CHttpTransfer> transfer = NewTransfer(*m_controlUrl, m_host, *m_options, budgetMs);
    if (!transfer) {
        return UPNP_E_ACTION_REQUEST_FAILED;
    }
    transfer->SetPost(std::move(body), {"Content-Type: text/xml; charset=\"utf-8\"",
                                        "SOAPACTION: \"" + m_serviceType + "#" + action + "\""});
    HttpResponse response;
    if (transfer->Perform(&response) != HttpOutcome::Ok) {
        return UPNP_E_ACTION_REQUEST_FAILED;
    }
    SoapReply reply;
    const bool parsed = ParseSoapReply(response.body, action, &reply);
    // The fault is looked at before the HTTP status because SOAP faults arrive with status 500;
    // testing the status first would lose the device's error code.
    if (parsed && reply.fault) {
        return reply.upnpErrorCode ? UpnpFaultResult(*reply.upnpErrorCode) : UPNP_E_DEVICE_ERROR;
    }
    if (!parsed || response.status != 200) {
        return UPNP_E_ACTION_REQUEST_FAILED;
    }

    // Out-arguments in their declared order, each found by its name (or, failing that, at its
    // position in the reply) and typed by its declared data type.
    std::vector<VARIANT> outs;
    VARIANT returned;
    std::size_t position = 0;
    for (const ScpdArgument& argument : declared->arguments) {
        if (!argument.out) {
            continue;
        }
        const std::string* text = FindValue(reply.values, argument.name);
        // `position` counts every out-argument, the return value included. If A and B are declared
        // and the reply holds A and X, B is not found by name and takes the value at position 1,
        // that of X.
        if (text == nullptr && position < reply.values.size()) {
            text = &reply.values[position].second;
        }
        VARIANT value;
        if (text == nullptr || !TextToVariant(*text, argument.dataType, &value)) {
            return UPNP_E_ACTION_REQUEST_FAILED;
        }
        // Only the first argument marked retval becomes the return value; a further one is listed
        // with the ordinary out-arguments.
        if (argument.retval && returned.vt == VT_EMPTY) {
            returned = std::move(value);
        } else {
            outs.push_back(std::move(value));
        }
        ++position;
    }
    // The caller's variables are written only now, so every error return above leaves them
    // untouched. Either pointer may be null when that result is not wanted.
    if (outArgs != nullptr) {
        auto array = std::make_shared<SAFEARRAY>();
        array->elements = std::move(outs);
        VARIANT list;
        list.vt = VT_ARRAY | VT_VARIANT;
        list.parray = std::move(array);
        *outArgs = std::move(list);
    }
    if (retVal != nullptr) {
        *retVal = std::move(returned);
    }
    return S_OK;
}

}  // namespace platform::upnp
