// The UPnP control point service: device search, device properties, services and actions.
//
// Objects are shared (std::shared_ptr): holding a pointer is holding a reference, resetting it is
// releasing it. All objects accept calls from any thread; a call may block on the network for at
// most its time-out (a few seconds).
//
// Strings that a device may leave out come back as std::optional: nullopt is "no value" (the
// element is absent), an empty string is "present but empty".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/result.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace platform {

// Failure codes of the service (values of the UPnP error space).
constexpr HRESULT UPNP_E_ACTION_REQUEST_FAILED = MakeResult(0x80040500u);  // transport, time-out, bad reply
constexpr HRESULT UPNP_E_INVALID_ACTION = MakeResult(0x80040501u);         // action not in the service
constexpr HRESULT UPNP_E_INVALID_ARGUMENTS = MakeResult(0x80040502u);      // argument count or type
constexpr HRESULT UPNP_E_DEVICE_ERROR = MakeResult(0x80040504u);           // device answered a UPnP fault
constexpr HRESULT UPNP_E_NETWORK = MakeResult(0x80040506u);                // no usable network for a search

// A UPnP fault whose errorCode is 600..855 (the standard and service-specific errors, 714 "illegal
// MIME-type", 716 "resource not found" among them) comes back as its own code:
// UPNP_E_ACTION_SPECIFIC_BASE + (errorCode - 600). Any other fault is UPNP_E_DEVICE_ERROR.
constexpr std::uint32_t UPNP_E_ACTION_SPECIFIC_BASE = 0x80040300u;
constexpr long kUpnpFaultCodeFirst = 600;
constexpr long kUpnpFaultCodeLast = 855;
constexpr HRESULT UpnpFaultResult(long errorCode) {
    return errorCode >= kUpnpFaultCodeFirst && errorCode <= kUpnpFaultCodeLast
               ? MakeResult(UPNP_E_ACTION_SPECIFIC_BASE + static_cast<std::uint32_t>(errorCode - kUpnpFaultCodeFirst))
               : UPNP_E_DEVICE_ERROR;
}
// The device answered with a UPnP fault (rather than not at all, or with something unreadable).
constexpr bool IsUpnpFault(HRESULT hr) {
    const auto bits = static_cast<std::uint32_t>(hr);
    return hr == UPNP_E_DEVICE_ERROR ||
           (bits >= UPNP_E_ACTION_SPECIFIC_BASE &&
            bits <= UPNP_E_ACTION_SPECIFIC_BASE + static_cast<std::uint32_t>(kUpnpFaultCodeLast - kUpnpFaultCodeFirst));
}
// The fault's errorCode when the result carries one; 0 otherwise.
constexpr long UpnpFaultCode(HRESULT hr) {
    return IsUpnpFault(hr) && hr != UPNP_E_DEVICE_ERROR
               ? static_cast<long>(static_cast<std::uint32_t>(hr) - UPNP_E_ACTION_SPECIFIC_BASE) + kUpnpFaultCodeFirst
               : 0;
}

class IUPnPService {
public:
    virtual ~IUPnPService() = default;
    // Invokes `actionName` with the positional in-arguments in `inArgs` (VT_ARRAY | VT_VARIANT).
    // On success `outArgs` becomes a VT_ARRAY | VT_VARIANT of the out-arguments in their declared
    // order (numbers of an integer UPnP type as that type, other values as VT_BSTR) and `retVal`
    // the return value, if the action declares one. A UPnP fault, an HTTP error, a time-out or a
    // malformed reply is a failure code.
    virtual HRESULT InvokeAction(const WString& actionName, const VARIANT& inArgs, VARIANT* outArgs,
                                 VARIANT* retVal) = 0;
    virtual HRESULT get_ServiceTypeIdentifier(WString* out) = 0;
};

class IUPnPServices {
public:
    virtual ~IUPnPServices() = default;
    // The service whose serviceId is `serviceId`; a failure code when the device has none.
    virtual HRESULT get_Item(const WString& serviceId, std::shared_ptr<IUPnPService>* out) = 0;
};

class IUPnPDevice {
public:
    virtual ~IUPnPDevice() = default;
    virtual HRESULT get_FriendlyName(std::optional<WString>* out) = 0;
    virtual HRESULT get_ManufacturerName(std::optional<WString>* out) = 0;
    // Absolute URL (resolved against the description's base); nullopt when the element is absent.
    virtual HRESULT get_PresentationURL(std::optional<WString>* out) = 0;
    virtual HRESULT get_UniqueDeviceName(std::optional<WString>* out) = 0;
    // The absolute URL the device's description was fetched from. E_NOTIMPL (and nullopt) where the
    // service cannot tell.
    virtual HRESULT get_DescriptionURL(std::optional<WString>* out) {
        if (out != nullptr) {
            out->reset();
        }
        return E_NOTIMPL;
    }
    virtual HRESULT get_Services(std::shared_ptr<IUPnPServices>* out) = 0;
    // The dotted IPv4 address the device answered the search from and served its description from:
    // where its requests to this host come from. E_NOTIMPL (and nullopt) where the service cannot
    // tell.
    virtual HRESULT get_NetworkAddress(std::optional<WString>* out) {
        if (out != nullptr) {
            out->reset();
        }
        return E_NOTIMPL;
    }
    // The local IPv4 address through which this host reaches the device, looked up afresh at each
    // call (the host's addresses may have changed since the search). A failure code (and nullopt)
    // when no route reaches it or the service cannot tell.
    virtual HRESULT get_LocalAddress(std::optional<WString>* out) {
        if (out != nullptr) {
            out->reset();
        }
        return E_NOTIMPL;
    }
};

class IEnumUPnPDevices {
public:
    virtual ~IEnumUPnPDevices() = default;
    virtual HRESULT Reset() = 0;
    // S_OK with the next device, S_FALSE (and null) after the last one.
    virtual HRESULT Next(std::shared_ptr<IUPnPDevice>* out) = 0;
};

class IUPnPDevices {
public:
    virtual ~IUPnPDevices() = default;
    virtual HRESULT get_Count(long* count) = 0;
    virtual HRESULT get__NewEnum(std::shared_ptr<IEnumUPnPDevices>* out) = 0;
};

class IUPnPDeviceFinder {
public:
    virtual ~IUPnPDeviceFinder() = default;
    // Synchronous search: returns once the search window has closed, with every device of
    // `deviceType` that answered (embedded devices included), possibly none. UPNP_E_NETWORK when no
    // interface could send the search.
    virtual HRESULT FindByType(const WString& deviceType, std::uint32_t flags,
                               std::shared_ptr<IUPnPDevices>* out) = 0;
    // Any thread: a search under way ends at once with E_ABORT, and so does every later one (for
    // the owner's shutdown). The default does nothing (searches then run to their end).
    virtual void CancelSearches() {}
};

// Interface identities for the one object the program hands out as a callback.
enum class IID { IUnknown, IUPnPDeviceFinderCallback, Other };

// The asynchronous-search callback. The program implements it but never starts such a search.
class IUPnPDeviceFinderCallback {
public:
    virtual HRESULT QueryInterface(IID riid, void** ppv) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;
    virtual HRESULT DeviceAdded(long findData, const std::shared_ptr<IUPnPDevice>& device) = 0;
    virtual HRESULT DeviceRemoved(long findData, const WString& udn) = 0;
    virtual HRESULT SearchComplete(long findData) = 0;

protected:
    ~IUPnPDeviceFinderCallback() = default;
};

// Where device finders come from. The program's entry installs nothing and gets the real service
// (SSDP, HTTP and SOAP on this host's network); tests install a fake.
class IUpnpSystem {
public:
    virtual ~IUpnpSystem() = default;
    virtual HRESULT CreateDeviceFinder(std::shared_ptr<IUPnPDeviceFinder>* out) = 0;
};

IUpnpSystem& RealUpnpSystem();
IUpnpSystem& UpnpSystem();
void SetUpnpSystem(IUpnpSystem* system);  // nullptr: the real one again

}  // namespace platform
