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
//    MergeRendererList. Destruction ends it at once: its pause and a search under way are cut short
//    (the device finder's CancelSearches).
//  - Supervisor thread (SupervisorThreadEntry): SupervisorThreadProc.
// m_lock guards m_renderers, m_bListChanged, m_pSelected and m_strLocalAddress and is held only for
// reading or writing them: never across a network action or a server restart, so the UI thread
// (GetRendererList, SelectRenderer, SetLocalAddress, its reads of m_pSelected) never waits on a
// renderer. m_sequenceLock is held by the supervisor across a start sequence (server restart
// included). Every Stop goes out through m_stopSender, from a helper thread and under no lock of
// this class; a start sequence first waits for a Stop under way to its renderer. A start sequence
// looks before each step whether its renderer is still m_pSelected and stops sending once it is
// not (sending it Stop again if its Play went out meanwhile), so StopStreaming(false) waits for
// nothing and StopStreaming(true) for at most one action. Lock order:
// m_sequenceLock, then m_lock (briefly), then a renderer's m_lock (inside its actions); m_lock is
// never held when m_sequenceLock or a renderer's lock is taken. m_listenerLock is taken under no
// other lock of this class and held only to set or call the list listener, which never waits.
// m_bNeedStart is atomic and used without a lock. m_strDeviceType and m_strManufacturer are written
// by Init before any thread starts.
//
// The stream URL names the local address the selected renderer is reached from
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
#include "upnp/renderer_selection.h"
#include "upnp/renderer_settings.h"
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
    virtual bool SelectRenderer(const RendererPtr& renderer);
    virtual void SetLocalAddress(platform::WString address);

    // Streaming supervisor.
    virtual void StartSupervisor();
    // Clears the selection, lowers g_bStreaming and sends the renderer that was selected Stop from
    // a helper thread. With bEndSupervisor, also ends the supervisor thread and waits for it (at
    // most the one action under way). Without, for a caller that selects another renderer at once
    // (a refresh that lost the current one), the supervisor keeps running and does not make the
    // caller wait: it sends the old renderer nothing more and starts the one selected next.
    virtual bool StopStreaming(bool bEndSupervisor = true);
    static std::uint32_t SupervisorThreadEntry(void* parameter);
    std::uint32_t SupervisorThreadProc();
    // m_pSelected, read under m_lock.
    RendererPtr SelectedRenderer();
    // Supervisor thread, m_sequenceLock held: optionally restarts the HTTP server, then sends
    // SetAVTransportURI, Stop and Play to `renderer`. True when the renderer took it. False, with
    // the rest left unsent, as soon as `renderer` is no longer selected, and when it refused: see
    // NoteRefusedStart.
    bool SendStartSequence(const RendererPtr& renderer, bool restartServer);
    // Supervisor thread, m_sequenceLock held: waits for a Stop under way to `renderer`, marks the
    // start as made (m_lastStartTick, m_lastStartEndpoints, then m_bNeedStart), then runs
    // SendStartSequence; one that did not start it leaves the start due again.
    bool StartSelected(const RendererPtr& renderer, bool restartServer);
    // A start the renderer refused (SetAVTransportURI failed in both metadata forms, or Play
    // failed) has not started it: nothing more of that sequence is sent, and the next sequence for
    // that renderer waits until kRefusedStartRetryMs have passed (SendStartSequence returns false
    // at once until then, without restarting the server), unless StartHeldByRefusal lets it go
    // sooner. One line on stderr names the renderer, the action and its error, unless the same
    // refusal was the last one written.
    void NoteRefusedStart(const RendererPtr& renderer, const char* action, platform::HRESULT error);
    // Whether the last refusal still holds `renderer`'s start back: only the same renderer object,
    // only before the retry tick, only while it is at the endpoints it refused at, and, when it
    // gave no answer (nothing listening, no route), only until a search finds it again: a renderer
    // that restarted is started as soon as it answers, one that keeps refusing waits.
    bool StartHeldByRefusal(const RendererPtr& renderer) const;
    static constexpr std::uint32_t kRefusedStartRetryMs = 5000;
    // Supervisor thread: a pause that StopStreaming and destruction cut short.
    void Pause(std::uint32_t ms);
    // Any thread: sends `renderer` Stop from a helper thread (m_stopSender), so that no caller
    // waits for a renderer that does not answer.
    void StopInBackground(RendererPtr renderer);
    void WaitForPendingStops();
    // Any thread: cuts the supervisor's pause under way short, so that it looks at a new selection
    // (or a renderer that is back) at once.
    void WakeSupervisor();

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
    RendererPtr m_pSelected;
    platform::WString m_strDeviceType;
    platform::WString m_strManufacturer;
    platform::HANDLE m_hDiscoveryThread = nullptr;
    platform::HANDLE m_hDiscoveryStop = nullptr;
    platform::HANDLE m_hSupervisorThread = nullptr;
    platform::HANDLE m_hSupervisorStop = nullptr;
    platform::CriticalSection m_lock;
    std::mutex m_sequenceLock;
    std::mutex m_listenerLock;
    std::function<void()> m_listChangedListener;  // under m_listenerLock
    // Cuts the discovery thread's pause short once destruction asked it to end.
    platform::Wakeup m_discoveryWakeup;
    // Cuts the supervisor's pauses short once StopStreaming or destruction asked it to end. The
    // generation is taken by StartSupervisor before the thread starts.
    platform::Wakeup m_supervisorWakeup;
    std::uint64_t m_supervisorGeneration = 0;
    // Every Stop the program sends goes through here; waited for at destruction.
    CStopSender m_stopSender;
    // When the supervisor last sent a start sequence that the renderer took (tick; during a
    // sequence, when that one began), and the renderer's EndpointChanges then: a search that finds
    // the selected renderer without a client starts it again once that start has had time to
    // take, or at once when the renderer moved since.
    std::atomic<std::uint64_t> m_lastStartTick{0};
    std::atomic<std::uint64_t> m_lastStartEndpoints{0};
    // The last refused start (see StartHeldByRefusal) and the refusal last written to stderr.
    // Supervisor thread, under m_sequenceLock.
    struct RefusedStart {
        std::weak_ptr<CMediaRenderer> renderer;
        std::uint64_t retryTick = 0;
        std::uint64_t endpointChanges = 0;
        std::uint64_t timesFoundAgain = 0;
        bool answered = false;  // it answered with a UPnP fault
    };
    RefusedStart m_refused;
    std::string m_lastRefusal;
    std::atomic<std::int32_t> m_bNeedStart{1};
    platform::WString m_strLocalAddress;
    std::atomic<std::int32_t> m_refCount{0};
    CSonvellerApp* m_pApp = nullptr;
};
