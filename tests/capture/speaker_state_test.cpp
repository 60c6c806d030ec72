// The speakers' state, turn-down and claim on private real sound servers (PulseAudio, and
// PipeWire's PulseAudio server): a restore applies only where the sink is still as it was left, and
// the claim is a property the server holds for as long as the claim lives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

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
    EXPECT_FALSE(state.server.empty());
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
        {"read on another server", "user@elsewhere /tmp/other/native", 0, RestoreOutcome::OtherServer, 0},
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

TEST_P(SpeakerStateTest, ClaimIsHeldByTheServerForAsLongAsItLives) {
    const std::string property = "sonvelle.speakers = \"" + std::to_string(::getpid()) + "\"";
    std::unique_ptr<SpeakerClaim> claim;
    long holder = 0;
    ASSERT_EQ(ClaimSpeakers(&claim, &holder, 0), ClaimOutcome::Claimed);
    ASSERT_NE(claim, nullptr);
    EXPECT_NE(Pactl("list clients").find(property), std::string::npos) << Pactl("list clients");
    std::unique_ptr<SpeakerClaim> again;
    EXPECT_EQ(ClaimSpeakers(&again, &holder, 0), ClaimOutcome::Claimed) << "a process's own claim is no other's";
    again.reset();
    claim.reset();
    EXPECT_TRUE(WaitFor([&] { return Pactl("list clients").find(property) == std::string::npos; }, 10));
}

INSTANTIATE_TEST_SUITE_P(Servers, SpeakerStateTest, ::testing::Values("pulseaudio", "pipewire"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param);
                         });

}  // namespace
