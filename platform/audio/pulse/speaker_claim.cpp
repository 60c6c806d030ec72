// The speakers' claim on the session's sound server (PulseAudio, or PipeWire's PulseAudio server).
#include "platform/audio/speaker_claim.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse/pulse_context.h"

namespace platform {
namespace {

using pulse::PulseContext;

constexpr const char* kClaimProperty = "sonvelle.speakers";
// How often the claim's connection is tried again while the server is away.
constexpr auto kReconnectEvery = std::chrono::milliseconds(1000);

long long NowUs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000LL + now.tv_nsec / 1000;
}

struct ClaimsReply {
    std::vector<ClaimToken> claims;
    bool ok = false;
};

void CollectClaim(const pa_client_info* info, int eol, ClaimsReply* reply) {
    if (eol > 0) {
        reply->ok = true;
        return;
    }
    if (eol < 0 || info == nullptr || info->proplist == nullptr) {
        return;
    }
    const char* value = pa_proplist_gets(info->proplist, kClaimProperty);
    if (value != nullptr) {
        if (const std::optional<ClaimToken> token = ParseClaimToken(value)) {
            reply->claims.push_back(*token);
        }
    }
}

void OnSuccess(pa_context* /*context*/, int success, void* ok) {
    *static_cast<bool*>(ok) = success != 0;
}

// Lock held: puts `token` on the connection.
bool SetToken(PulseContext& context, const ClaimToken& token) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, kClaimProperty, FormatClaimToken(token).c_str());
    bool set = false;
    const bool answered = context.Await(
        pa_context_proplist_update(context.Context(), PA_UPDATE_REPLACE, properties, OnSuccess, &set));
    pa_proplist_free(properties);
    return answered && set;
}

// Lock held: the claims on the server now.
bool ListClaims(PulseContext& context, std::vector<ClaimToken>* claims) {
    ClaimsReply reply;
    auto onClient = [](pa_context* /*c*/, const pa_client_info* info, int eol, void* user) {
        CollectClaim(info, eol, static_cast<ClaimsReply*>(user));
    };
    if (!context.Await(pa_context_get_client_info_list(context.Context(), onClient, &reply)) || !reply.ok) {
        return false;
    }
    *claims = std::move(reply.claims);
    return true;
}

class PulseSpeakerClaim final : public SpeakerClaim {
public:
    PulseSpeakerClaim(std::shared_ptr<PulseContext> context, const ClaimToken& token) : m_token(token) {
        {
            PulseContext::Lock lock(*context);  // no callback of its loop runs meanwhile
            Watch(*context);
            std::lock_guard own(m_mutex);
            m_lost = !context->Alive();
        }
        m_context = std::move(context);
        m_keeper = std::thread([this] { Keep(); });
    }

    ~PulseSpeakerClaim() override {
        std::shared_ptr<PulseContext> context;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            context = std::move(m_context);
        }
        m_wake.notify_all();
        m_keeper.join();
        Drop(std::move(context));
    }

    bool Superseded(long* holder) const override {
        if (!m_superseded.load(std::memory_order_acquire)) {
            return false;
        }
        *holder = m_holder.load();
        return true;
    }

    void MarkDown() override {
        Update([](ClaimToken& token) { token.down = true; });
    }

    void MarkEnding() override {
        Update([](ClaimToken& token) { token.ending = true; });
    }

private:
    // Changes the token, on the server too (and on every connection made again later).
    template <typename Change>
    void Update(Change change) {
        std::shared_ptr<PulseContext> context;
        ClaimToken token;
        {
            std::lock_guard lock(m_mutex);
            change(m_token);
            token = m_token;
            context = m_context;
        }
        if (context != nullptr) {
            PulseContext::Lock lock(*context);
            SetToken(*context, token);
        }
    }

    // The claim's own thread: waits for the connection to go, then makes it again, once a second
    // until the server answers, and claims again with the same token.
    void Keep() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || m_lost; });
            if (m_stop) {
                return;
            }
            std::shared_ptr<PulseContext> old = std::move(m_context);
            m_lost = false;  // from now on the new connection's loss counts
            const ClaimToken token = m_token;
            lock.unlock();
            Drop(std::move(old));
            std::shared_ptr<PulseContext> fresh = Reclaim(token);
            lock.lock();
            if (fresh != nullptr) {
                m_context = std::move(fresh);
            } else {
                m_lost = true;
                m_wake.wait_for(lock, kReconnectEvery, [&] { return m_stop; });
            }
        }
    }

    // A new connection with the claim set on it, watched; null when no server answers.
    std::shared_ptr<PulseContext> Reclaim(const ClaimToken& token) {
        std::shared_ptr<PulseContext> context;
        if (Failed(PulseContext::Connect(&context))) {
            return nullptr;
        }
        PulseContext::Lock lock(*context);
        std::vector<ClaimToken> claims;
        if (SetToken(*context, token) && ListClaims(*context, &claims)) {
            Look(claims);
        }
        Watch(*context);
        if (!context->Alive()) {
            Unwatch(*context);
            return nullptr;
        }
        return context;
    }

    // Lock of `context` held: from now on its loss wakes Keep, and every client that comes or
    // changes has the claims looked at again.
    void Watch(PulseContext& context) {
        m_watched = &context;
        context.SetLostCallback([this] {
            {
                std::lock_guard lock(m_mutex);
                m_lost = true;
            }
            m_wake.notify_all();
        });
        m_listener = context.AddListener(
            [this](pa_subscription_event_type_t type, std::uint32_t /*index*/) {
                const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_CLIENT &&
                    kind != PA_SUBSCRIPTION_EVENT_REMOVE) {
                    Recheck();
                }
            },
            PA_SUBSCRIPTION_MASK_CLIENT);
    }

    // Lock of `context` held.
    void Unwatch(PulseContext& context) {
        context.SetLostCallback(nullptr);
        if (m_listener != 0) {
            context.RemoveListener(m_listener);
            m_listener = 0;
        }
        if (m_listing != nullptr) {
            pa_operation_cancel(m_listing);
            pa_operation_unref(m_listing);
            m_listing = nullptr;
        }
        m_listAgain = false;
        m_watched = nullptr;
    }

    void Drop(std::shared_ptr<PulseContext> context) {
        if (context != nullptr) {
            PulseContext::Lock lock(*context);
            Unwatch(*context);
        }
    }

    // Loop thread (lock held): one listing of the clients at a time; an event during one asks for
    // another after it.
    void Recheck() {
        if (m_listing != nullptr) {
            m_listAgain = true;
            return;
        }
        m_reply = ClaimsReply{};
        m_listing = pa_context_get_client_info_list(m_watched->Context(), &PulseSpeakerClaim::OnClient, this);
    }

    static void OnClient(pa_context* /*context*/, const pa_client_info* info, int eol, void* user) {
        auto* self = static_cast<PulseSpeakerClaim*>(user);
        CollectClaim(info, eol, &self->m_reply);
        if (eol == 0) {
            return;
        }
        if (eol > 0) {
            self->Look(self->m_reply.claims);
        }
        if (self->m_listing != nullptr) {
            pa_operation_unref(self->m_listing);
            self->m_listing = nullptr;
        }
        if (self->m_listAgain) {
            self->m_listAgain = false;
            self->Recheck();
        }
    }

    // Any thread: an older claim whose run turned the speakers down supersedes this one.
    void Look(const std::vector<ClaimToken>& claims) {
        ClaimToken own;
        {
            std::lock_guard lock(m_mutex);
            own = m_token;
        }
        long holder = 0;
        if (SupersededBy(own, claims, &holder) && !m_superseded.load(std::memory_order_acquire)) {
            m_holder.store(holder);
            m_superseded.store(true, std::memory_order_release);
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;                       // m_mutex
    bool m_lost = false;                       // m_mutex: the connection is gone
    ClaimToken m_token;                        // m_mutex
    std::shared_ptr<PulseContext> m_context;   // m_mutex to replace it; its own lock to use it
    // The watched connection's, under its lock (its loop thread, or a thread holding its lock):
    PulseContext* m_watched = nullptr;
    int m_listener = 0;
    pa_operation* m_listing = nullptr;
    bool m_listAgain = false;
    ClaimsReply m_reply;
    std::atomic<bool> m_superseded{false};
    std::atomic<long> m_holder{0};
    std::thread m_keeper;
};

}  // namespace

ClaimOutcome ClaimSpeakers(std::unique_ptr<SpeakerClaim>* claim, long* holder, long endedProcess) {
    std::shared_ptr<PulseContext> context;
    if (Failed(PulseContext::Connect(&context))) {
        return ClaimOutcome::NoServer;
    }
    const ClaimToken own{static_cast<long>(::getpid()), NowUs(), false};
    ClaimOutcome outcome = ClaimOutcome::Claimed;
    {
        PulseContext::Lock lock(*context);
        std::vector<ClaimToken> claims;
        if (SetToken(*context, own) && ListClaims(*context, &claims)) {
            outcome = DecideClaim(own, claims, endedProcess, holder);
        } else if (!context->Alive()) {
            return ClaimOutcome::NoServer;
        }
        // (A server that takes no property shows no claims either: this one stands alone.)
    }
    if (outcome == ClaimOutcome::Claimed) {
        *claim = std::make_unique<PulseSpeakerClaim>(std::move(context), own);
    }
    return outcome;
}

}  // namespace platform
