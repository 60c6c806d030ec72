// The speakers' state, turn-down and claim on private real sound servers (PulseAudio, and
// PipeWire's PulseAudio server): a restore applies only where the sink is still as it was left, and
// the claim is a property the server holds for as long as the claim lives, made again when the
// server restarts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/audio/pulse/pulse_context.h"
#include "platform/audio/pulse/pulse_queries.h"
#include "platform/audio/speaker_claim.h"
#include "platform/audio/speaker_state.h"
#include "real_server_fixture.h"
#include "sound_server.h"
#include "tests/support/wait_for.h"

namespace {

using namespace platform;
using test_audio::Pactl;
using test_audio::SinkVolumes;
using test_audio::SoundServer;
using test_audio::StartServerOrSkip;
using test_support::WaitFor;

constexpr long kUserVolume = 47841;  // 73 %

class SpeakerStateTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        StartServerOrSkip(server, GetParam(), 2);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Pactl("set-sink-volume ci_sink " + std::to_string(kUserVolume));
    }

    SoundServer server;
};

TEST_P(SpeakerStateTest, RestoreAppliesOnlyWhereTheSinkIsAsItWasLeft) {
    SpeakerState state;
    ASSERT_TRUE(ReadSpeakerState(&state));
    EXPECT_EQ(state.sink, "ci_sink");
    // The server is known by its address alone: the host's name may change while it runs.
    const char* address = std::getenv("PULSE_SERVER");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(state.server, pulse::ServerIdentity(address));
    EXPECT_EQ(state.server.find('@'), std::string::npos) << state.server;
    struct Case {
        const char* name;
        std::string server;  // empty: the state's own
        long setByUser;      // 0: nothing
        RestoreOutcome outcome;
        long after;
    };
    const Case cases[] = {
        {"still at the level left", "", 0, RestoreOutcome::Restored, kUserVolume},
        {"set by the user since", "", 19661, RestoreOutcome::ChangedSince, 19661},
        {"read on another server", "/tmp/other/native", 0, RestoreOutcome::OtherServer, 0},
        {"read on another server, by an earlier version", "user@elsewhere /tmp/other/native", 0,
         RestoreOutcome::OtherServer, 0},
        {"read by an earlier version, when the host had another name", "root@old-host-name " + state.server, 0,
         RestoreOutcome::Restored, kUserVolume},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pactl("set-sink-volume ci_sink " + std::to_string(kUserVolume));
        SpeakerState recorded = state;
        ASSERT_TRUE(TurnSpeakersDown(recorded.sink, 0, &recorded.left));
        EXPECT_EQ(recorded.left, (std::vector<std::uint32_t>{0, 0}));
        EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{0, 0}));
        if (c.setByUser != 0) {
            Pactl("set-sink-volume ci_sink " + std::to_string(c.setByUser));
        }
        if (!c.server.empty()) {
            recorded.server = c.server;
        }
        EXPECT_EQ(RestoreSpeakerState(recorded, false), c.outcome);
        EXPECT_EQ(SinkVolumes("ci_sink"), (std::vector<long>{c.after, c.after}));
    }
    SpeakerState gone = state;
    gone.sink = "usb_headset_gone";
    EXPECT_EQ(RestoreSpeakerState(gone, false), RestoreOutcome::SinkAbsent);
}

// The claims on the server now: "sonvelle.speakers" values of `pactl list clients`.
std::vector<ClaimToken> ClaimsOnTheServer() {
    std::vector<ClaimToken> claims;
    const std::string text = Pactl("list clients");
    static const std::regex property(R"re(sonvelle\.speakers = "([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), property); it != std::sregex_iterator(); ++it) {
        if (const auto token = ParseClaimToken((*it)[1])) {
            claims.push_back(*token);
        }
    }
    return claims;
}

bool ClaimedBy(long process, bool down = false, bool ending = false) {
    for (const ClaimToken& claim : ClaimsOnTheServer()) {
        if (claim.process == process && claim.down == down && claim.ending == ending) {
            return true;
        }
    }
    return false;
}

TEST_P(SpeakerStateTest, ClaimIsHeldByTheServerForAsLongAsItLives) {
    const long self = ::getpid();
    std::unique_ptr<SpeakerClaim> claim;
    long holder = 0;
    ASSERT_EQ(ClaimSpeakers(&claim, &holder, 0), ClaimOutcome::Claimed);
    ASSERT_NE(claim, nullptr);
    EXPECT_TRUE(ClaimedBy(self)) << Pactl("list clients");
    claim->MarkDown();
    EXPECT_TRUE(ClaimedBy(self, true)) << "it says its run turned the speakers down";
    std::unique_ptr<SpeakerClaim> again;
    EXPECT_EQ(ClaimSpeakers(&again, &holder, 0), ClaimOutcome::Claimed) << "a process's own claim is no other's";
    again.reset();
    claim->MarkEnding();
    EXPECT_TRUE(ClaimedBy(self, true, true)) << "it says its run is ending";
    claim.reset();
    EXPECT_TRUE(WaitFor([&] { return ClaimsOnTheServer().empty(); }, 10));
}

// A server that restarts drops the claim with the connection: it is made again as soon as the server
// is back, with the time it was first made, so that it stays older than any copy started since.
// One that an older claim meets after it was made is superseded.
TEST_P(SpeakerStateTest, ClaimIsMadeAgainAfterAServerRestartAndAnOlderOneSupersedesIt) {
    const long self = ::getpid();
    std::unique_ptr<SpeakerClaim> claim;
    long holder = 0;
    ASSERT_EQ(ClaimSpeakers(&claim, &holder, 0), ClaimOutcome::Claimed);
    ASSERT_EQ(ClaimsOnTheServer().size(), 1u);
    const ClaimToken made = ClaimsOnTheServer().front();
    ASSERT_EQ(server.Restart(), SoundServer::Outcome::Started);
    ASSERT_TRUE(WaitFor([&] { return ClaimedBy(self); }, 10)) << "the claim is not made again";
    EXPECT_EQ(ClaimsOnTheServer().front().madeUs, made.madeUs);
    EXPECT_FALSE(claim->Superseded(&holder));

    // Another process's claim made before this one, whose run turned the speakers down, comes onto
    // the server (its owner's connection is back after this one claimed).
    std::shared_ptr<pulse::PulseContext> older;
    ASSERT_TRUE(Succeeded(pulse::PulseContext::Connect(&older)));
    {
        pulse::PulseContext::Lock lock(*older);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, "sonvelle.speakers",
                         FormatClaimToken({self + 1, made.madeUs - 1, true, false}).c_str());
        EXPECT_TRUE(older->Await(
            pa_context_proplist_update(older->Context(), PA_UPDATE_REPLACE, properties, nullptr, nullptr)));
        pa_proplist_free(properties);
    }
    EXPECT_TRUE(WaitFor([&] { return claim->Superseded(&holder); }, 10));
    EXPECT_EQ(holder, self + 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, SpeakerStateTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

}  // namespace
