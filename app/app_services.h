// The services the application's start and stop steps call, one per step: the program uses its real
// components (CRealAppServices); lifecycle tests put in their own to watch the order of the steps and
// to make steps fail.
//
// Threads: main thread only, like the application object.
#pragma once

#include <cstdint>
#include <vector>

#include "app/speaker_keeper.h"
#include "platform/sync.h"
#include "platform/text.h"

struct MHD_Daemon;
class CLoopbackCapture;
class CUpnpControlPoint;
class CSonvellerDlg;

class IAppServices {
public:
    virtual ~IAppServices() = default;

    virtual std::vector<platform::WString> EnumerateAddresses() = 0;
    virtual CLoopbackCapture* CreateCaptureEngine() = 0;
    virtual bool InitCaptureEngine(CLoopbackCapture& capture) = 0;
    // Starts the capture thread on `capture`; its handle, null when it could not be created.
    virtual platform::HANDLE CreateCaptureThread(CLoopbackCapture& capture) = 0;
    virtual void StartAudioClient(CLoopbackCapture& capture) = 0;
    // Close, then delete.
    virtual void CloseCaptureEngine(CLoopbackCapture* capture) = 0;
    // Null when the daemon cannot start.
    virtual MHD_Daemon* StartHttpServer() = 0;
    virtual void StopHttpServer(MHD_Daemon* daemon) = 0;
    virtual CUpnpControlPoint* CreateControlPoint() = 0;
    virtual bool InitControlPoint(CUpnpControlPoint& controlPoint) = 0;
    // Starts the discovery thread on `controlPoint`; its handle, null when it could not be created.
    virtual platform::HANDLE CreateDiscoveryThread(CUpnpControlPoint& controlPoint) = 0;
    // Destroys (ends the supervisor, then the discovery thread) and deletes.
    virtual void DestroyControlPoint(CUpnpControlPoint* controlPoint) = 0;
    // Puts back speakers that an earlier run left turned down (before anything reads them).
    virtual void RepairSpeakers() = 0;
    // False when the step could not be read; `step` is then untouched.
    virtual bool GetSpeakerVolume(std::uint32_t& step) = 0;
    virtual void SetSpeakerVolume(std::uint32_t step) = 0;
    // Runs the dialog modally.
    virtual void RunDialog(CSonvellerDlg& dialog) = 0;
};

class CRealAppServices final : public IAppServices {
public:
    std::vector<platform::WString> EnumerateAddresses() override;
    CLoopbackCapture* CreateCaptureEngine() override;
    bool InitCaptureEngine(CLoopbackCapture& capture) override;
    platform::HANDLE CreateCaptureThread(CLoopbackCapture& capture) override;
    void StartAudioClient(CLoopbackCapture& capture) override;
    void CloseCaptureEngine(CLoopbackCapture* capture) override;
    MHD_Daemon* StartHttpServer() override;
    void StopHttpServer(MHD_Daemon* daemon) override;
    CUpnpControlPoint* CreateControlPoint() override;
    bool InitControlPoint(CUpnpControlPoint& controlPoint) override;
    platform::HANDLE CreateDiscoveryThread(CUpnpControlPoint& controlPoint) override;
    void DestroyControlPoint(CUpnpControlPoint* controlPoint) override;
    void RepairSpeakers() override;
    bool GetSpeakerVolume(std::uint32_t& step) override;
    // The first call after GetSpeakerVolume turns the speakers down, the next puts them back
    // (speaker_keeper.h: recorded durably in between, restored onto the sink that was turned down).
    void SetSpeakerVolume(std::uint32_t step) override;
    void RunDialog(CSonvellerDlg& dialog) override;

private:
    CRealSpeakerDevice m_speakerDevice;
    CSpeakerKeeper m_speakers{m_speakerDevice, CSpeakerRecord::DefaultDirectory()};
};
