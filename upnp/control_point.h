// The UPnP control point: finds MediaRenderers every 5 s, keeps the renderer list and the selected
// renderer, and runs the streaming supervisor that keeps the selected renderer on the stream.
//
// Ownership: the application owns the control point (plain pointer, destroyed directly). Renderers
// are shared: the list holds one reference to each, m_pSelected another; list copies handed out by
// GetRendererList hold theirs, so a renderer stays valid while anyone holds it.
//
// Threads:
//  - UI thread: construction, Init, GetRendererList, SelectRenderer, SetLocalAddress,
//    StartSupervisor, StopStreaming, destruction; it also reads and clears m_pSelected under m_lock.
//  - Discovery thread (DiscoveryThreadEntry): FindRenderers, EnumerateDevices, AddRenderer,
//    MergeRendererList.
//  - Supervisor thread (SupervisorThreadEntry): SupervisorThreadProc.
// m_lock guards m_renderers, m_bListChanged, m_pSelected and m_strLocalAddress. Lock order: this
// m_lock before any renderer's m_lock, never the reverse. m_bNeedStart is atomic and used without
// the lock. m_strDeviceType and m_strManufacturer are written by Init before any thread starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/upnp.h"
#include "upnp/media_renderer.h"

class CSonvellerApp;

using RendererPtr = std::shared_ptr<CMediaRenderer>;
using RendererList = std::vector<RendererPtr>;

class CUpnpControlPoint : public platform::IUPnPDeviceFinderCallback {
public:
    CUpnpControlPoint();
    virtual ~CUpnpControlPoint();
    CUpnpControlPoint(const CUpnpControlPoint&) = delete;
    CUpnpControlPoint& operator=(const CUpnpControlPoint&) = delete;

    bool Init();

    static std::uint32_t DiscoveryThreadEntry(void* parameter);
    std::uint32_t DiscoveryThreadProc();
    void FindRenderers(const char16_t* deviceType, const char16_t* manufacturer);
    RendererList EnumerateDevices(platform::IUPnPDevices* devices, const char16_t* manufacturer);
    void AddRenderer(RendererList& list, std::shared_ptr<platform::IUPnPDevice> device,
                     const platform::WString& presentationURL);
    void MergeRendererList(RendererList newList);

    // The operations the dialog calls are virtual so that dialog tests can record them.
    virtual RendererList GetRendererList(bool& bChanged);
    virtual bool SelectRenderer(const RendererPtr& renderer);
    virtual void SetLocalAddress(platform::WString address);

    // Streaming supervisor.
    virtual void StartSupervisor();
    virtual bool StopStreaming();
    static std::uint32_t SupervisorThreadEntry(void* parameter);
    std::uint32_t SupervisorThreadProc();

    // IUPnPDeviceFinderCallback
    platform::HRESULT QueryInterface(platform::IID riid, void** ppv) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HRESULT DeviceAdded(long findData, const std::shared_ptr<platform::IUPnPDevice>& device) override;
    platform::HRESULT DeviceRemoved(long findData, const platform::WString& udn) override;
    platform::HRESULT SearchComplete(long findData) override;

    std::shared_ptr<platform::IUPnPDeviceFinder> m_pDeviceFinder;
    RendererList m_renderers;
    bool m_bListChanged = false;
    RendererPtr m_pSelected;
    platform::WString m_strDeviceType;
    platform::WString m_strManufacturer;
    platform::HANDLE m_hDiscoveryThread = nullptr;
    platform::HANDLE m_hDiscoveryStop = nullptr;
    platform::HANDLE m_hSupervisorThread = nullptr;
    platform::HANDLE m_hSupervisorStop = nullptr;
    platform::CriticalSection m_lock;
    std::atomic<std::int32_t> m_bNeedStart{1};
    platform::WString m_strLocalAddress;
    std::atomic<std::int32_t> m_refCount{0};
    CSonvellerApp* m_pApp = nullptr;
};
