#include "platform/audio/pulse/volume_steps.h"

#include <map>
#include <mutex>

namespace platform::pulse {
namespace {

struct Remembered {
    std::uint32_t step;   // the step of `original`
    pa_cvolume original;  // the volume before the first step away
    pa_cvolume lastSet;   // what the latest step set
};

std::mutex g_mutex;
std::map<std::string, Remembered> g_remembered;

// What the server reports back may differ from what was set by a rounding step (PipeWire keeps
// volumes as floats); a difference of that size is not someone else's change.
bool SameVolume(const pa_cvolume& a, const pa_cvolume& b) {
    if (a.channels != b.channels) {
        return false;
    }
    for (unsigned c = 0; c < a.channels; ++c) {
        const auto diff = static_cast<std::int64_t>(a.values[c]) - static_cast<std::int64_t>(b.values[c]);
        if (diff > 2 || diff < -2) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::uint32_t StepOfVolume(pa_volume_t volume) {
    const std::uint64_t step =
        (static_cast<std::uint64_t>(volume) * kSteps + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
    return step > kSteps ? kSteps : static_cast<std::uint32_t>(step);
}

pa_volume_t VolumeOfStep(std::uint32_t step) {
    if (step > kSteps) {
        step = kSteps;
    }
    return static_cast<pa_volume_t>((static_cast<std::uint64_t>(step) * PA_VOLUME_NORM + kSteps / 2) /
                                    kSteps);
}

pa_cvolume PlanStep(const std::string& sink, const pa_cvolume& current, std::uint32_t target) {
    std::lock_guard lock(g_mutex);
    auto it = g_remembered.find(sink);
    if (it != g_remembered.end() && !SameVolume(it->second.lastSet, current)) {
        g_remembered.erase(it);  // someone else changed the volume: what we remembered no longer applies
        it = g_remembered.end();
    }
    if (it == g_remembered.end()) {
        it = g_remembered.emplace(sink, Remembered{StepOfVolume(pa_cvolume_max(&current)), current, current})
                 .first;
    }
    if (target == it->second.step) {
        const pa_cvolume original = it->second.original;
        g_remembered.erase(it);
        return original;
    }
    pa_cvolume next = current;
    if (pa_cvolume_max(&current) == PA_VOLUME_MUTED) {
        pa_cvolume_set(&next, current.channels, VolumeOfStep(target));
    } else {
        pa_cvolume_scale(&next, VolumeOfStep(target));
    }
    it->second.lastSet = next;
    return next;
}

void ForgetRememberedVolumes() {
    std::lock_guard lock(g_mutex);
    g_remembered.clear();
}

}  // namespace platform::pulse
