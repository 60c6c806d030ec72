/*
 * Hands each start and stop step straight to the component that does the work and passes its
 * result back unchanged, so the order of the steps and the reaction to a failed one belong to the
 * caller. What the Create steps return belongs to the caller until CloseCaptureEngine or
 * DestroyControlPoint deletes it. The two threads get the bare address of their object, which must
 * therefore outlive them.
 */
#include "app/app_services.h"

#include "app/host_services.h"
#include "capture/loopback_capture.h"
#include "http/http_server.h"
#include "ui/sonveller_dlg.h"
#include "upnp/control_point.h"

std::vector<platform::WString> CRealAppServices::EnumerateAddresses() {
    return EnumerateLocalIPv4();
}

CLoopbackCapture* CRealAppServices::CreateCaptureEngine() {
    return new CLoopbackCapture();
}

bool CRealAppServices::InitCaptureEngine(CLoopbackCapture& capture) {
    return capture.Init();
}

platform::HANDLE CRealAppServices::CreateCaptureThread(CLoopbackCapture& capture) {
    return platform::CreateThread(&CLoopbackCapture::CaptureThreadEntry, &capture);
}

void CRealAppServices::StartAudioClient(CLoopbackCapture& capture) {
    // Without an audio client there is nothing to start; the step then passes silently, and the
    // caller gets no sign of it.
    if (capture.m_pAudioClient != nullptr) {
        capture.m_pAudioClient->Start();
    }
}

void CRealAppServices::CloseCaptureEngine(CLoopbackCapture* capture) {
    // Close comes first because it needs the object that the next line deletes.
    capture->Close();
    delete capture;
}

MHD_Daemon* CRealAppServices::StartHttpServer() {
    return StartHttpDaemon();
}

void CRealAppServices::StopHttpServer(MHD_Daemon* daemon) {
    StopHttpDaemon(daemon);
}

CUpnpControlPoint* CRealAppServices::CreateControlPoint() {
    return new CUpnpControlPoint();
}

bool CRealAppServices::InitControlPoint(CUpnpControlPoint& controlPoint) {
    return controlPoint.Init();
}

platform::HANDLE CRealAppServices::CreateDiscoveryThread(CUpnpControlPoint& controlPoint) {
    return platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, &controlPoint);
}

void CRealAppServices::DestroyControlPoint(CUpnpControlPoint* controlPoint) {
    delete controlPoint;
}

void CRealAppServices::RepairSpeakers() {
    m_speakers.RepairLeftover();
}

bool CRealAppServices::GetSpeakerVolume(std::uint32_t& step) {
    return m_speakers.ReadStep(step);
}

void CRealAppServices::SetSpeakerVolume(std::uint32_t step) {
    m_speakers.SetStep(step);
}

void CRealAppServices::RunDialog(CSonvellerDlg& dialog) {
    dialog.DoModal();
}
