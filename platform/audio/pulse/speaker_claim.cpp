// The speakers' claim on the session's sound server (PulseAudio, or PipeWire's PulseAudio server).
#include "platform/audio/speaker_claim.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/audio/pulse/pulse_context.h"

namespace platform {
namespace {

using pulse::PulseContext;

constexpr const char* kClaimProperty = "sonvelle.speakers";

struct Claimant {
    std::uint32_t client;
    long process;
};

struct ClaimantsReply {
    std::vector<Claimant> claimants;
    bool ok = false;
};

void OnClient(pa_context* /*context*/, const pa_client_info* info, int eol, void* user) {
    auto* reply = static_cast<ClaimantsReply*>(user);
    if (eol > 0) {
        reply->ok = true;
        return;
    }
    if (eol < 0 || info == nullptr || info->proplist == nullptr) {
        return;
    }
    const char* value = pa_proplist_gets(info->proplist, kClaimProperty);
    if (value != nullptr) {
        reply->claimants.push_back({info->index, std::strtol(value, nullptr, 10)});
    }
}

void OnSuccess(pa_context* /*context*/, int success, void* ok) {
    *static_cast<bool*>(ok) = success != 0;
}

class PulseSpeakerClaim final : public SpeakerClaim {
public:
    explicit PulseSpeakerClaim(std::shared_ptr<PulseContext> context) : m_context(std::move(context)) {}

private:
    std::shared_ptr<PulseContext> m_context;  // the claim lasts as long as this connection
};

}  // namespace

ClaimOutcome ClaimSpeakers(std::unique_ptr<SpeakerClaim>* claim, long* holder, long endedProcess) {
    std::shared_ptr<PulseContext> context;
    if (Failed(PulseContext::Connect(&context))) {
        return ClaimOutcome::NoServer;
    }
    {
        PulseContext::Lock lock(*context);
        const long self = static_cast<long>(::getpid());
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, kClaimProperty, std::to_string(self).c_str());
        bool set = false;
        const bool answered = context->Await(
            pa_context_proplist_update(context->Context(), PA_UPDATE_REPLACE, properties, OnSuccess, &set));
        pa_proplist_free(properties);
        ClaimantsReply reply;
        if (!answered || !set ||
            !context->Await(pa_context_get_client_info_list(context->Context(), OnClient, &reply)) || !reply.ok) {
            return context->Alive() ? ClaimOutcome::Claimed : ClaimOutcome::NoServer;  // no claims to see
        }
        const std::uint32_t own = pa_context_get_index(context->Context());
        for (const Claimant& other : reply.claimants) {
            if (other.client < own && other.process != self && other.process != endedProcess) {
                *holder = other.process;
                return ClaimOutcome::HeldByAnother;
            }
        }
    }
    *claim = std::make_unique<PulseSpeakerClaim>(std::move(context));
    return ClaimOutcome::Claimed;
}

}  // namespace platform
