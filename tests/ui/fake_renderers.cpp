/*
 * Builds real CMediaRenderer objects on fake UPnP devices, and a control point that notes what is
 * asked of it. A renderer's actions pass through its device and the one service behind it, which
 * writes each to a shared CallLog and then answers from the script. The control point writes its
 * calls to a log in the same form, with the allowed client of that moment where it matters.
 * Selection still runs in the real base class, fed by Publish, while starting and stopping are
 * only recorded.
 */
#include "tests/ui/fake_renderers.h"

#include <map>
#include <vector>

#include "http/allowed_client.h"
#include "platform/clock.h"
#include "platform/variant.h"
#include "upnp/media_renderer.h"

namespace uitest {

using platform::HRESULT;
using platform::WString;

// The two vectors run in parallel: ticks[i] is the time of calls[i], so they must grow and be
// cleared together.
void CallLog::Add(std::string call) {
    calls.push_back(std::move(call));
    ticks.push_back(platform::GetTickCount64());
}

void CallLog::Clear() {
    calls.clear();
    ticks.clear();
}

namespace {

// Holds its own copy of the script, so changing the caller's script later has no effect here; the
// log is shared.
class FakeService final : public platform::IUPnPService {
public:
    FakeService(RendererScript script, std::shared_ptr<CallLog> log)
        : m_script(std::move(script)), m_log(std::move(log)) {}

    HRESULT InvokeAction(const WString& action, const platform::VARIANT& inArgs, platform::VARIANT* outArgs,
                         platform::VARIANT* /*retVal*/) override {
        // A script named Kitchen gives "Kitchen:SetVolume 30" when the third argument is 30.
        // SetVolume with another number of arguments is logged without a value.
        std::string entry = m_script.name + ":" + platform::Narrow(action);
        if (action == u"SetVolume" && inArgs.parray && inArgs.parray->elements.size() == 3) {
            entry += " " + std::to_string(inArgs.parray->elements[2].intVal);
        }
        m_log->Add(entry);
        // The empty result array is set before anything can fail, so the caller gets a valid one
        // even with an error. The call is logged by then too: a failing GetVolume still shows in
        // the log.
        outArgs->vt = platform::VT_ARRAY | platform::VT_VARIANT;
        outArgs->parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, 0);
        if (action == u"GetVolume") {
            if (m_script.failGetVolume) {
                return platform::UPNP_E_DEVICE_ERROR;
            }
            outArgs->parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, 1);
            platform::SafeArrayPutElement(outArgs->parray.get(), 0,
                                          platform::MakeUI2(static_cast<std::uint16_t>(m_script.volume)));
        }
        return platform::S_OK;
    }
    HRESULT get_ServiceTypeIdentifier(WString* out) override {
        *out = u"urn:schemas-upnp-org:service:RenderingControl:1";
        return platform::S_OK;
    }

private:
    RendererScript m_script;
    std::shared_ptr<CallLog> m_log;
};

class FakeServices final : public platform::IUPnPServices {
public:
    explicit FakeServices(std::shared_ptr<platform::IUPnPService> service) : m_service(std::move(service)) {}
    // The service id is ignored, so actions meant for different services all reach the same object
    // and the same log.
    HRESULT get_Item(const WString& /*serviceId*/, std::shared_ptr<platform::IUPnPService>* out) override {
        *out = m_service;
        return platform::S_OK;
    }

private:
    std::shared_ptr<platform::IUPnPService> m_service;
};

// The unique device name comes from the script's name, as in "uuid:Kitchen", so renderers that
// must count as different devices need different names.
class FakeRendererDevice final : public platform::IUPnPDevice {
public:
    FakeRendererDevice(const RendererScript& script, const std::shared_ptr<CallLog>& log)
        : m_name(platform::Widen(script.name)),
          m_networkAddress(platform::Widen(script.networkAddress)),
          m_services(std::make_shared<FakeServices>(std::make_shared<FakeService>(script, log))) {}

    HRESULT get_FriendlyName(std::optional<WString>* out) override {
        *out = m_name;
        return platform::S_OK;
    }
    HRESULT get_ManufacturerName(std::optional<WString>* out) override {
        *out = u"Maker";
        return platform::S_OK;
    }
    HRESULT get_PresentationURL(std::optional<WString>* out) override {
        *out = std::nullopt;
        return platform::S_OK;
    }
    HRESULT get_UniqueDeviceName(std::optional<WString>* out) override {
        *out = u"uuid:" + m_name;
        return platform::S_OK;
    }
    HRESULT get_Services(std::shared_ptr<platform::IUPnPServices>* out) override {
        *out = m_services;
        return platform::S_OK;
    }
    HRESULT get_NetworkAddress(std::optional<WString>* out) override {
        // An empty address in the script plays a device that does not implement this call.
        if (m_networkAddress.empty()) {
            out->reset();
            return platform::E_NOTIMPL;
        }
        *out = m_networkAddress;
        return platform::S_OK;
    }

private:
    WString m_name;
    WString m_networkAddress;
    std::shared_ptr<platform::IUPnPServices> m_services;
};

std::string AllowedNow() {
    return platform::Narrow(g_strAllowedClient.Get());
}

}  // namespace

std::string Allowed(const std::string& call, const std::string& allowed) {
    return call + "[allowed=" + allowed + "]";
}

// The renderer is opened before it is returned, so any action Open invokes is in the log by then.
RendererPtr MakeRenderer(const RendererScript& script, const std::shared_ptr<CallLog>& log) {
    auto device = std::make_shared<FakeRendererDevice>(script, log);
    auto renderer =
        std::make_shared<CMediaRenderer>(device, platform::Widen("http://" + script.hostPort + "/"));
    renderer->Open();
    return renderer;
}

// The base class's list is replaced under its lock before the selection runs, so ApplySelection
// finds the new renderers there. The lock is released first and is not held during the selection.
void RecordingControlPoint::Publish(RendererList list) {
    m_list = std::move(list);
    m_bChanged = true;
    std::vector<RendererFacts> facts;
    for (const auto& renderer : m_list) {
        facts.push_back(FactsOf(*renderer));
    }
    {
        platform::CriticalSectionLock lock(m_lock);
        m_renderers = m_list;
    }
    // The real selection decides what is current; its listener (ApplySelection) follows it.
    m_selection.TakeList(facts);
    ApplySelection();
}

// Removes the renderer from both lists but neither raises the changed flag nor tells the
// selection, which keeps its old facts until the next Publish.
void RecordingControlPoint::Drop(const RendererPtr& renderer) {
    std::erase(m_list, renderer);
    platform::CriticalSectionLock lock(m_lock);
    std::erase(m_renderers, renderer);
}

// Reading the flag clears it: after one Publish only the first call reports a change.
RendererList RecordingControlPoint::GetRendererList(bool& bChanged) {
    bChanged = m_bChanged;
    m_bChanged = false;
    return m_list;
}

// Logged before the base class acts, so the request precedes whatever it causes. A null renderer
// leaves the name empty, with the space still there.
bool RecordingControlPoint::SelectRenderer(const RendererPtr& renderer) {
    m_log->Add("SelectRenderer " + platform::Narrow(renderer ? renderer->GetDisplayName() : WString()));
    return CUpnpControlPoint::SelectRenderer(renderer);
}

void RecordingControlPoint::SetLocalAddress(WString address) {
    m_log->Add("SetLocalAddress " + platform::Narrow(address));
}

void RecordingControlPoint::StartSupervisor() {
    m_log->Add(Allowed("StartSupervisor", AllowedNow()));
}

// Nothing is stopped and the base class is not called. The entry keeps the allowed client as it
// was at the call, which shows whether it was changed before or after the stop.
bool RecordingControlPoint::StopStreaming(bool bEndSupervisor) {
    m_log->Add(
        Allowed(bEndSupervisor ? "StopStreaming" : "StopStreaming keeping the supervisor", AllowedNow()));
    return true;
}

}  // namespace uitest
