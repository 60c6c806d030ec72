// One UPnP MediaRenderer on the network and the AV actions the program sends it.
//
// Ownership: renderers are shared (std::shared_ptr) between the control point's list, the dialog and
// the supervisor; a renderer that a list replacement dropped stays valid while anyone holds it.
// The renderer holds one reference to its device and to each of its two services.
//
// Threads: created, opened and named on the discovery thread; SetAVTransportURI, Stop and Play are
// called from the supervisor and UI threads and serialised by m_lock; GetVolume and SetVolume are
// called from the UI thread and take no lock. The name and address getters only read fields fixed
// after Open (GetLocalAddress asks the device, which any thread may call).
// Lock order: a caller may hold the control point's sequence lock when it calls in here (never its
// list lock); this class never calls out while holding m_lock except into its own services.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/upnp.h"

class CMediaRenderer {
public:
    // Takes over the caller's reference to `device`; copies the presentation URL.
    CMediaRenderer(std::shared_ptr<platform::IUPnPDevice> device, const platform::WString& presentationURL);
    ~CMediaRenderer();
    CMediaRenderer(const CMediaRenderer&) = delete;
    CMediaRenderer& operator=(const CMediaRenderer&) = delete;

    bool Open();

    bool SetAVTransportURI(const platform::WString& url);
    bool Play();
    bool Stop();
    bool GetVolume(std::uint32_t& volume);
    void SetVolume(int volume);

    platform::WString GetDisplayName() const;
    platform::WString GetHostPort() const;
    platform::WString GetHostAddress() const;
    // The address the renderer answered the search from and serves from, which is where its stream
    // request comes from: the client the HTTP server is to admit for it. Read by Open; a device that
    // cannot tell gives the presentation URL's host (GetHostAddress) instead.
    platform::WString GetNetworkAddress() const;
    // The local address through which this host reaches the renderer now (asked of the device at
    // each call, so a changed host address is seen); empty when no route reaches it.
    platform::WString GetLocalAddress() const;

private:
    bool ResolveService(const char16_t* serviceId, std::shared_ptr<platform::IUPnPService>& field);
    bool Invoke(platform::IUPnPService* service, const char16_t* action, const platform::VARIANT* args,
                int argCount, std::uint32_t* firstOut);

    std::shared_ptr<platform::IUPnPDevice> m_pDevice;
    std::shared_ptr<platform::IUPnPService> m_pAVTransport;
    std::shared_ptr<platform::IUPnPService> m_pRenderingControl;
    platform::WString m_strPresentationURL;
    platform::WString m_strFriendlyName;
    platform::WString m_strNetworkAddress;  // empty: the device could not tell
    platform::CriticalSection m_lock;
};
