/*
 * Reads and steps the default output device's volume against a fake audio system, and checks the
 * calls made as well as the resulting step. Each test creates a fake, installs it with
 * ScopedAudioSystem, sets the current step and the number of steps, plans any failure, and then
 * calls the function under test. The fake holds the shared state: its call log, its volume step
 * and its count of live objects, which must be back at 0 afterwards.
 */
#include <gtest/gtest.h>

#include "app/speaker_volume.h"
#include "platform/audio/fake_audio_system.h"

using namespace platform;

TEST(SpeakerVolume, GetReadsTheDefaultDevicesStep) {
    FakeAudioSystem audio;
    ScopedAudioSystem install(audio);
    audio.SetVolumeSteps(37, 51);
    std::uint32_t step = 0;
    EXPECT_TRUE(GetSpeakerVolumeStep(step));
    EXPECT_EQ(step, 37u);
    std::vector<std::string> calls;
    for (const std::string& call : audio.Calls()) {
        // Log entries that begin with '~' are left out, so the list below compares the calls
        // alone, in order.
        if (call[0] != '~') {
            calls.push_back(call);
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "CreateDeviceEnumerator(clsctx=0x17)",
                         "GetDefaultAudioEndpoint(eRender,eMultimedia)",
                         "Activate(IAudioEndpointVolume,clsctx=0x17,params=null)",
                         "GetVolumeStepInfo",
                     }));
    EXPECT_EQ(audio.LiveObjects(), 0);
}

// Fails each of the four opening calls in turn, for the getter and then for the setter.
TEST(SpeakerVolume, FailureWhileOpeningChangesNothing) {
    for (const char* failing :
         {"CreateDeviceEnumerator", "GetDefaultAudioEndpoint", "Activate", "GetVolumeStepInfo"}) {
        SCOPED_TRACE(failing);
        FakeAudioSystem audio;
        ScopedAudioSystem install(audio);
        audio.SetVolumeSteps(12, 51);
        audio.FailCall(failing, E_NOTFOUND, 1);
        // 777 lies outside the 51 steps, so a write to the output would show.
        std::uint32_t step = 777;
        EXPECT_FALSE(GetSpeakerVolumeStep(step));
        EXPECT_EQ(step, 777u) << "left alone";
        // Planned a second time so that the setter meets the failure too. Its target of 0 differs
        // from the current 12, so stepping on regardless would be seen in the count and in the
        // final step.
        audio.FailCall(failing, E_NOTFOUND, 1);
        SetSpeakerVolumeStep(0);
        EXPECT_EQ(audio.CountCalls("VolumeStep"), 0u);
        EXPECT_EQ(audio.VolumeStep(), 12u);
        EXPECT_EQ(audio.LiveObjects(), 0);
    }
}

// The count is taken once from the step read before stepping; each call carries GUID_NULL; the
// first failing call ends the stepping.
TEST(SpeakerVolume, SetStepsOneCallPerStepAndStopsAtTheFirstFailure) {
    struct Case {
        const char* name;
        std::uint32_t current, target;
        int failingCall;  // 0: none
        const char* call;
        std::size_t calls;
        std::uint32_t endStep;
    };
    // When the 5th call fails, four have succeeded, so 12 ends at 8. From 48 to 60 the difference
    // is 12 calls, although the fake stops at 50, the highest of steps 0 to 50: the target is not
    // clamped first.
    const Case cases[] = {
        {"12 down to 0", 12, 0, 0, "VolumeStepDown(GUID_NULL)", 12, 0},
        {"0 up to 12", 0, 12, 0, "VolumeStepUp(GUID_NULL)", 12, 12},
        {"same step", 7, 7, 0, "VolumeStep", 0, 7},
        {"5th of 12 fails", 12, 0, 5, "VolumeStepDown(GUID_NULL)", 5, 8},
        {"first up fails", 3, 9, 1, "VolumeStepUp(GUID_NULL)", 1, 3},
        {"target past the top", 48, 60, 0, "VolumeStepUp(GUID_NULL)", 12, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioSystem audio;
        ScopedAudioSystem install(audio);
        audio.SetVolumeSteps(c.current, 51);
        if (c.failingCall > 0) {
            // The failure has to be planned on the direction this case will use, or it would never
            // be met.
            audio.FailCall(c.current > c.target ? "VolumeStepDown" : "VolumeStepUp", E_FAIL, c.failingCall);
        }
        SetSpeakerVolumeStep(c.target);
        // The short name counts steps in both directions. Being equal to the count for the full
        // call below, it rules out a step the other way or with another argument.
        EXPECT_EQ(audio.CountCalls("VolumeStep"), c.calls);
        EXPECT_EQ(audio.CountCalls(c.call), c.calls);
        EXPECT_EQ(audio.VolumeStep(), c.endStep);
        EXPECT_EQ(audio.CountCalls("GetVolumeStepInfo"), 1u);
        EXPECT_EQ(audio.LiveObjects(), 0);
    }
}
