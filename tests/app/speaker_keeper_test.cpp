// The speaker record and the keeper that turns the speakers down and back, on a scripted device
// and a state directory of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/speaker_keeper.h"
#include "tests/support/read_file.h"

namespace {

using test_support::ReadFile;

using platform::RestoreOutcome;
using platform::SpeakerState;
namespace fs = std::filesystem;

SpeakerState Speakers() {
    SpeakerState state;
    state.sink = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    state.volume = {47841, 45000};  // 73 %, off balance: not on any step scale
    state.defaultSink = state.sink;
    state.redirects = {"sonvelle_loopback_4242_1"};
    return state;
}

// The speakers as a script: what they hold, what is asked of them, and whether the record was on
// disk when they were turned down.
class ScriptedSpeakers final : public ISpeakerDevice {
public:
    explicit ScriptedSpeakers(fs::path record) : m_record(std::move(record)) {}

    bool ReadState(SpeakerState* state) override {
        calls.push_back("read-state");
        *state = current;
        return true;
    }
    RestoreOutcome Restore(const SpeakerState& state, bool /*dropOwnRedirects*/, long /*endedProcess*/) override {
        calls.push_back("restore " + state.sink);
        if (restore == RestoreOutcome::Restored) {
            current.volume = state.volume;
        }
        return restore;
    }
    bool TurningDownSilencesCapture(const std::string& /*sink*/) override { return noRedirect; }
    bool GetStep(std::uint32_t& value) override {
        calls.push_back("get-step");
        value = step;
        return true;
    }
    void SetStep(std::uint32_t value) override {
        calls.push_back("set-step " + std::to_string(value));
        recordOnDiskWhenSet = fs::exists(m_record);
        step = value;
        current.volume.assign(current.volume.size(), 0);
    }

    SpeakerState current = Speakers();
    std::uint32_t step = 37;
    RestoreOutcome restore = RestoreOutcome::Restored;
    bool noRedirect = false;
    bool recordOnDiskWhenSet = false;
    std::vector<std::string> calls;

private:
    fs::path m_record;
};

class SpeakerKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/sonvelle-keeper-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_root = dir;
        stateDir = m_root / "state" / "sonvelle";  // made by the keeper
    }
    void TearDown() override { fs::remove_all(m_root); }

    CSpeakerKeeper::Report Collect() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    fs::path Record() const { return stateDir / "speakers"; }
    void LeaveRecord(const std::string& text) {
        fs::create_directories(stateDir);
        std::ofstream(Record()) << text;
    }
    bool Said(const std::string& words) const {
        for (const std::string& line : lines) {
            if (line.find(words) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    fs::path stateDir;
    std::vector<std::string> lines;

private:
    fs::path m_root;
};

TEST(SpeakerRecordText, RoundTripsAndRejectsWhatIsNotARecord) {
    const SpeakerState state = Speakers();
    const auto parsed = ParseSpeakerRecord(FormatSpeakerRecord(state));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sink, state.sink);
    EXPECT_EQ(parsed->volume, state.volume);
    EXPECT_EQ(parsed->defaultSink, state.defaultSink);
    EXPECT_EQ(parsed->redirects, state.redirects);

    const std::string head = "sonvelle-speakers 1\n";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty file (written halfway by hand)", "", false},
        {"another header", "sonvelle-speakers 2\nsink=a\nvolume=1\ndefault=a\n", false},
        {"no sink", head + "volume=1 2\ndefault=a\n", false},
        {"no volume", head + "sink=a\ndefault=a\n", false},
        {"empty volume", head + "sink=a\nvolume=\ndefault=a\n", false},
        {"volume not a number", head + "sink=a\nvolume=12 x\ndefault=a\n", false},
        {"negative volume", head + "sink=a\nvolume=-5\ndefault=a\n", false},
        {"no default line", head + "sink=a\nvolume=1\n", false},
        {"a line without key", head + "sink=a\nvolume=1\ndefault=a\ngarbage\n", false},
        {"no default sink (none was set)", head + "sink=a\nvolume=65536\ndefault=\n", true},
        {"unknown key of a later version", head + "sink=a\nvolume=1\ndefault=a\ncard=x\n", true},
        {"name with spaces and '='", head + "sink=my sink=2\nvolume=1\ndefault=a\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseSpeakerRecord(c.text).has_value(), c.valid);
    }
    EXPECT_EQ(ParseSpeakerRecord(head + "sink=my sink=2\nvolume=1\ndefault=a\n")->sink, "my sink=2");
}

TEST_F(SpeakerKeeperTest, RunRecordsBeforeTurningDownAndRestoresTheExactVolume) {
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    std::uint32_t step = 0;
    ASSERT_TRUE(keeper.ReadStep(step));
    EXPECT_EQ(step, 37u);
    keeper.SetStep(0);
    EXPECT_TRUE(speakers.recordOnDiskWhenSet) << "the record is durable before the first change";
    const auto recorded = ParseSpeakerRecord(ReadFile(Record()));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->volume, Speakers().volume);
    EXPECT_FALSE(fs::exists(stateDir / "speakers.tmp"));
    EXPECT_TRUE(Said("turned the speakers"));

    keeper.SetStep(step);
    EXPECT_EQ(speakers.current.volume, Speakers().volume) << "exact, balance included";
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_TRUE(Said("restored the speakers"));
    keeper.SetStep(step);  // a second restore changes nothing
    EXPECT_EQ(speakers.calls, (std::vector<std::string>{"get-step", "read-state", "set-step 0",
                                                        "restore " + Speakers().sink}));
}

// A record left by a run that ended without restoring is applied before the step is read, so the
// step saved is the user's and not the lowered one.
TEST_F(SpeakerKeeperTest, LeftoverRecordIsAppliedBeforeTheStepIsRead) {
    LeaveRecord(FormatSpeakerRecord(Speakers()));
    ScriptedSpeakers speakers(Record());
    speakers.current.volume = {0, 0};
    speakers.step = 0;
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    std::uint32_t step = 99;
    ASSERT_TRUE(keeper.ReadStep(step));
    EXPECT_EQ(speakers.calls.front(), "restore " + Speakers().sink);
    EXPECT_EQ(speakers.calls.at(1), "get-step");
    EXPECT_EQ(speakers.current.volume, Speakers().volume);
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_TRUE(Said("earlier run"));
}

// The turned-down sink is absent when the run ends: the record stays, and the next start puts the
// volume back once the sink is there again; meanwhile no run turns anything down.
TEST_F(SpeakerKeeperTest, RecordOutlivesAnAbsentSinkUntilItIsBack) {
    ScriptedSpeakers speakers(Record());
    std::uint32_t step = 0;
    {
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        keeper.RepairLeftover();
        ASSERT_TRUE(keeper.ReadStep(step));
        keeper.SetStep(0);
        speakers.restore = RestoreOutcome::SinkAbsent;
        keeper.SetStep(step);
    }
    EXPECT_TRUE(fs::exists(Record()));
    EXPECT_TRUE(Said("absent"));
    {
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        keeper.RepairLeftover();
        std::uint32_t next = 99;
        EXPECT_FALSE(keeper.ReadStep(next)) << "the record slot is taken: this run leaves the speakers alone";
        EXPECT_EQ(next, 99u);
        EXPECT_TRUE(fs::exists(Record()));
    }
    speakers.restore = RestoreOutcome::Restored;
    speakers.calls.clear();
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    EXPECT_EQ(speakers.calls, std::vector<std::string>{"restore " + Speakers().sink});
    EXPECT_EQ(speakers.current.volume, Speakers().volume);
    EXPECT_FALSE(fs::exists(Record()));
}

// While another instance holds the lock, its record is not a leftover, and this instance neither
// reads nor changes the speakers.
TEST_F(SpeakerKeeperTest, SecondInstanceLeavesTheFirstOnesRecordAndSpeakersAlone) {
    ScriptedSpeakers firstSpeakers(Record());
    CSpeakerKeeper first(firstSpeakers, stateDir.string(), Collect());
    first.RepairLeftover();
    std::uint32_t step = 0;
    ASSERT_TRUE(first.ReadStep(step));
    first.SetStep(0);
    ASSERT_TRUE(fs::exists(Record()));

    ScriptedSpeakers secondSpeakers(Record());
    CSpeakerKeeper second(secondSpeakers, stateDir.string(), Collect());
    second.RepairLeftover();
    std::uint32_t secondStep = 5;
    EXPECT_FALSE(second.ReadStep(secondStep));
    second.SetStep(0);
    EXPECT_TRUE(secondSpeakers.calls.empty());
    EXPECT_TRUE(fs::exists(Record()));
    EXPECT_TRUE(Said("another instance"));
}

TEST_F(SpeakerKeeperTest, CorruptRecordIsSetAsideAndTheRunGoesOn) {
    LeaveRecord("sonvelle-speakers 1\nsink=a\nvol");
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    EXPECT_TRUE(Said("not a valid record"));
    EXPECT_TRUE(fs::exists(stateDir / "speakers.corrupt"));
    std::uint32_t step = 0;
    EXPECT_TRUE(keeper.ReadStep(step));
    keeper.SetStep(0);
    EXPECT_TRUE(speakers.recordOnDiskWhenSet);
}

// Without a redirect in front of the speakers, turning them down would silence the capture too.
TEST_F(SpeakerKeeperTest, NoRedirectLeavesTheSpeakersUp) {
    ScriptedSpeakers speakers(Record());
    speakers.noRedirect = true;
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    std::uint32_t step = 0;
    ASSERT_TRUE(keeper.ReadStep(step));
    keeper.SetStep(0);
    keeper.SetStep(step);
    EXPECT_EQ(speakers.calls, (std::vector<std::string>{"get-step", "read-state"}));
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_TRUE(Said("no redirect"));
}

TEST_F(SpeakerKeeperTest, UnwritableStateDirectoryLeavesTheSpeakersUp) {
    // A file where the directory should be (permissions would not stop root).
    fs::create_directories(stateDir.parent_path());
    std::ofstream(stateDir.string()) << "a file, not a directory";
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    std::uint32_t step = 0;
    EXPECT_FALSE(keeper.ReadStep(step));
    EXPECT_TRUE(speakers.calls.empty());
    EXPECT_TRUE(Said("not be turned down"));
}

}  // namespace
