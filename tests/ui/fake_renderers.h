// Renderers and a control point for the dialog tests.
//
// FakeRendererDevice is a UPnP device with the two services a renderer needs; a real CMediaRenderer
// opened on it gives the display name "<name>(<host:port>)". Volume actions and the recording
// control point's dialog-facing operations go, in order, into one shared CallLog, so a test can see
// the order of everything the dialog did. Each control point entry also notes the allowed client
// at the time of the call.
//
// Threads: the dialog tests use all of this on the UI thread, except the volume actions, which the
// dialog sends from its volume-read helper thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/upnp.h"
#include "upnp/control_point.h"

namespace uitest {

struct CallLog {
    std::vector<std::string> calls;
    std::vector<std::uint64_t> ticks;  // platform::GetTickCount64() at each call
    void Add(std::string call);
    void Clear();
};

struct RendererScript {
    std::string name;          // friendly name
    std::string hostPort;      // "10.0.0.1:80"
    std::uint32_t volume = 0;  // what GetVolume answers
    bool failGetVolume = false;
    std::string networkAddress;  // where the device answered from; empty: the device cannot tell
};

// A renderer opened on a fake device; its volume actions are logged as "<name>:GetVolume" and
// "<name>:SetVolume <n>".
RendererPtr MakeRenderer(const RendererScript& script, const std::shared_ptr<CallLog>& log);

// Records StopStreaming ("StopStreaming", or "StopStreaming keeping the supervisor"),
// SelectRenderer, StartSupervisor and SetLocalAddress instead of running supervisors (which are
// made but never started). The renderer list and its changed flag are what the test puts into
// m_list and m_bChanged (Publish, which hands the list to the real selection as a search does);
// the current renderers (and m_pSelected) are what that selection makes of them and of the picks.
class RecordingControlPoint : public CUpnpControlPoint {
public:
    explicit RecordingControlPoint(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

    void Publish(RendererList list);  // a new list with the changed flag set
    // The renderer leaves the list without the dialog being told (no changed flag).
    void Drop(const RendererPtr& renderer);

    RendererList GetRendererList(bool& bChanged) override;
    bool SelectRenderer(const RendererPtr& renderer) override;
    void SetLocalAddress(platform::WString address) override;
    void StartSupervisor() override;
    bool StopStreaming(bool bEndSupervisor = true) override;

    RendererList m_list;
    bool m_bChanged = false;

private:
    std::shared_ptr<CallLog> m_log;
};

// "StopStreaming[allowed=]" and the like: the entry the control point logs for `call`.
std::string Allowed(const std::string& call, const std::string& allowed);

}  // namespace uitest
