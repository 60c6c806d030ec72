// The UPnP control point: finds MediaRenderers every 5 s, keeps the renderer list, and drives
// exactly the renderers its selection (m_selection, renderer_selection.h) makes current, with or
// without a dialog: each search's list goes to the selection, and each current renderer gets a
// streaming supervisor of its own (renderer_supervisor.h) that keeps it on the stream. m_pSelected
// is the first of them (none: null), for those that show one renderer.
//
// Ownership: the application owns the control point (plain pointer, destroyed directly). Renderers
// are shared: the list holds one reference to each, the supervisors and m_pSelected others; list
// copies handed out by GetRendererList hold theirs, so a renderer stays valid while anyone holds it.
// The control point owns the supervisors (shared with nobody but their own threads' calls back).
//
// Threads:
//  - UI thread: construction, Init, GetRendererList, SelectRenderer, SetLocalAddress,
//    StartSupervisor, StopStreaming, destruction; it reads m_pSelected under m_lock.
//  - Discovery thread (DiscoveryThreadEntry): FindRenderers, EnumerateDevices, AddRenderer,
//    MergeRendererList, and through the selection's listener ApplySelection. Destruction ends it at
//    once: its pause and a search under way are cut short (the device finder's CancelSearches).
//  - One supervisor thread per current renderer (CRendererSupervisor).
// m_lock guards m_renderers, m_bListChanged, m_pSelected, m_strLocalAddress, m_supervisors,
// m_retired, m_bSupervising and m_bEnding, and is held only for reading or writing them (and to make, start,
// wake or retire a supervisor, none of which waits): never across a network action, a server
// restart or a join, so the UI thread never waits on a renderer. Every Stop goes out through
// m_stopSender, from a helper thread and under no lock of this class; a start sequence first waits
// for a Stop under way to its renderer. Lock order: a supervisor's m_sequenceLock, then
// m_restartLock, then m_lock (briefly), then a renderer's m_lock (inside its actions); m_lock is
// never held when a sequence lock or a renderer's lock is taken, and the selection is called with
// no lock of this class held. m_listenerLock is taken under no other lock of this class and held
// only to set or call the list listener, which never waits. m_strDeviceType and m_strManufacturer
// are written by Init before any thread starts.
//
// The stream URL names the local address a renderer is reached from
// (CMediaRenderer::GetLocalAddress), looked up at each start sequence; m_strLocalAddress is used
// when no route reaches the renderer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/upnp.h"
#include "upnp/media_renderer.h"
#include "upnp/play_alignment.h"
#include "upnp/renderer_selection.h"
#include "upnp/renderer_settings.h"
#include "upnp/renderer_supervisor.h"
#include "upnp/stop_sender.h"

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
    // A device without a presentation URL is listed with a stand-in made of the address it
    // answered from and its description's port, so it is shown and admitted like the others.
    RendererList EnumerateDevices(platform::IUPnPDevices* devices, const char16_t* manufacturer);
    void AddRenderer(RendererList& list, std::shared_ptr<platform::IUPnPDevice> device,
                     const platform::WString& presentationURL);
    // Calls the list listener, after m_lock is released, when the list now differs from what the
    // UI last took; then hands m_selection the list as it now stands (whose listeners are called
    // on this thread, under no lock of this class).
    void MergeRendererList(RendererList newList);
    // Any thread (the dialog, on the UI thread): `listener` is called on the discovery thread
    // whenever a search changed the renderer list, so the UI can take it at once instead of at its
    // next refresh. It must only post and never wait (it runs under m_listenerLock). An empty one
    // removes it: once this returns, the one it replaced is not running and is never called again.
    void SetListChangedListener(std::function<void()> listener);

    // The operations the dialog calls are virtual so that dialog tests can record them.
    virtual RendererList GetRendererList(bool& bChanged);
    // The user's pick: the listed renderer itself, else the one of its UDN, else the first of its
    // display name becomes the one chosen renderer (m_selection.Pick); true when one was listed.
    virtual bool SelectRenderer(const RendererPtr& renderer);
    virtual void SetLocalAddress(platform::WString address);

    // Streaming supervisors.
    // Supervises every current renderer (and each one that becomes current from now on) until
    // StopStreaming.
    virtual void StartSupervisor();
    // Lowers g_bStreaming and every current renderer's flag, sends each current renderer Stop from a
    // helper thread and makes its start due again; the selection stays. With bEndSupervisor, also
    // stops supervising: the supervisors' threads end and are waited for (at most the one action
    // under way each). Without, they go on and start their renderers afresh.
    virtual bool StopStreaming(bool bEndSupervisor = true);
    // m_pSelected, read under m_lock.
    RendererPtr SelectedRenderer();
    // Any thread: the supervisors of the current renderers, in the selection's order, and the one of
    // `identity` (null: not current).
    std::vector<std::shared_ptr<CRendererSupervisor>> Supervisors();
    std::shared_ptr<CRendererSupervisor> SupervisorOf(const platform::WString& identity);
    // Any thread, no lock of this class held: makes the supervisors follow the selection's current
    // renderers (made, given the renderer object now listed, started while supervising) and retires
    // those of renderers no longer current (their admission revoked, their sessions ended, Stop sent
    // from a helper thread). Never waits.
    void ApplySelection();
    // What the selection is told of a listed renderer.
    static RendererFacts FactsOf(const CMediaRenderer& renderer);

    // For the supervisors. Whether a current renderer other than `self` takes the stream now (read
    // within the stall limit): then a server restart would cut it, and `self`'s sessions are ended
    // instead.
    bool AnotherRendererStreams(const CRendererSupervisor& self);
    // Restarts the HTTP server unless another supervisor did so since `decidedAt`.
    void RestartServer(std::uint64_t decidedAt);
    // A sound start: wakes the supervisors whose start is due, so that all start at once.
    void WakeStartsDue(const CRendererSupervisor& self);
    // The stream URL's local address when no route reaches a renderer.
    platform::WString LocalAddress();
    // Any thread: sends `renderer` Stop from a helper thread (m_stopSender), so that no caller
    // waits for a renderer that does not answer.
    void StopInBackground(RendererPtr renderer);
    void WaitForPendingStops();

    // IUPnPDeviceFinderCallback
    platform::HRESULT QueryInterface(platform::IID riid, void** ppv) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HRESULT DeviceAdded(long findData, const std::shared_ptr<platform::IUPnPDevice>& device) override;
    platform::HRESULT DeviceRemoved(long findData, const platform::WString& udn) override;
    platform::HRESULT SearchComplete(long findData) override;

    std::shared_ptr<platform::IUPnPDeviceFinder> m_pDeviceFinder;
    // Which renderers are current (renderer_selection.h): names and the remembered choice are
    // given to it before the discovery thread starts; it takes every search's list.
    CRendererSelection m_selection;
    // The command line's and the config file's settings; set before the discovery thread starts.
    ProgramSettings m_settings;
    RendererList m_renderers;
    bool m_bListChanged = false;
    RendererPtr m_pSelected;  // the first current renderer; kept by ApplySelection
    platform::WString m_strDeviceType;
    platform::WString m_strManufacturer;
    platform::HANDLE m_hDiscoveryThread = nullptr;
    platform::HANDLE m_hDiscoveryStop = nullptr;
    // Signalled while nothing is supervised (StopStreaming, destruction): the supervisors' threads
    // end at their next look.
    platform::HANDLE m_hSupervisorStop = nullptr;
    bool m_bSupervising = false;
    bool m_bEnding = false;  // destruction has begun: the selection makes no more supervisors
    std::vector<std::shared_ptr<CRendererSupervisor>> m_supervisors;
    // Supervisors of renderers no longer current whose threads may still be ending; joined once
    // ended, by StopStreaming and at destruction.
    std::vector<std::shared_ptr<CRendererSupervisor>> m_retired;
    platform::CriticalSection m_lock;
    std::mutex m_listenerLock;
    std::function<void()> m_listChangedListener;  // under m_listenerLock
    // Cuts the discovery thread's pause short once destruction asked it to end.
    platform::Wakeup m_discoveryWakeup;
    int m_selectionListener = 0;
    // Every Stop the program sends goes through here; waited for at destruction.
    CStopSender m_stopSender;
    // The Plays of one sound start on several renderers, lined up.
    CPlayAlignment m_alignment;
    // Held across a server restart; when the last one ended (tick).
    std::mutex m_restartLock;
    std::uint64_t m_lastRestartTick = 0;
    platform::WString m_strLocalAddress;
    std::atomic<std::int32_t> m_refCount{0};
    CSonvellerApp* m_pApp = nullptr;
};
