/*
 * Reads a sink's volume as a step on a fixed scale and moves it one step up or down. The class
 * stores no volume: a call takes the connection's lock, asks the server for the sink again and
 * works from that answer, so changes made by other programs are taken in. A step then goes through
 * PlanStep, which gives the new channel volumes, and SetSinkVolume.
 */
#include "platform/audio/pulse/pulse_endpoint_volume.h"

#include "platform/audio/audio_client.h"
#include "platform/audio/pulse/pulse_queries.h"
#include "platform/audio/pulse/volume_steps.h"

namespace platform::pulse {
namespace {

class PulseEndpointVolume final : public IAudioEndpointVolume {
public:
    PulseEndpointVolume(std::shared_ptr<PulseContext> context, std::string sinkName)
        : m_context(std::move(context)), m_sinkName(std::move(sinkName)) {}

    HRESULT GetVolumeStepInfo(std::uint32_t* step, std::uint32_t* stepCount) override {
        if (step == nullptr || stepCount == nullptr) {
            return E_POINTER;
        }
        PulseContext::Lock lock(*m_context);
        SinkFacts sink;
        // A failed query, a timeout included, is reported as a lost device, the same as a sink
        // that is gone.
        if (!QuerySink(*m_context, m_sinkName, &sink)) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *step = StepOfVolume(pa_cvolume_max(&sink.volume));
        *stepCount = kSteps + 1;
        return S_OK;
    }

    HRESULT VolumeStepUp(const GUID* /*eventContext*/) override { return Step(+1); }
    HRESULT VolumeStepDown(const GUID* /*eventContext*/) override { return Step(-1); }

private:
    HRESULT Step(int direction) {
        PulseContext::Lock lock(*m_context);
        SinkFacts sink;
        if (!QuerySink(*m_context, m_sinkName, &sink)) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // The loudest channel decides the step, so an unbalanced sink counts as its louder side.
        const std::uint32_t current = StepOfVolume(pa_cvolume_max(&sink.volume));
        // The lower check also guards the unsigned subtraction below: 0 - 1 would wrap to
        // 4294967295.
        if ((direction < 0 && current == 0) || (direction > 0 && current == kSteps)) {
            return S_OK;  // at the end of the scale: nothing to do
        }
        const std::uint32_t target = direction < 0 ? current - 1 : current + 1;
        const pa_cvolume next = PlanStep(m_sinkName, sink.volume, target);
        return SetSinkVolume(*m_context, m_sinkName, next) ? S_OK : AUDCLNT_E_DEVICE_INVALIDATED;
    }

    std::shared_ptr<PulseContext> m_context;
    std::string m_sinkName;
};

}  // namespace

std::shared_ptr<IAudioEndpointVolume> NewPulseEndpointVolume(std::shared_ptr<PulseContext> context,
                                                             std::string sinkName) {
    return std::make_shared<PulseEndpointVolume>(std::move(context), std::move(sinkName));
}

}  // namespace platform::pulse
