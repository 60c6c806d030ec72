// The speaker record and the keeper that turns the speakers down and back, on a scripted device
// and a state directory of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/speaker_keeper.h"
#include "platform/audio/pulse/pulse_queries.h"
#include "platform/fake_clock.h"
#include "tests/support/read_file.h"

namespace {

using test_support::ReadFile;

using platform::ClaimOutcome;
using platform::RestoreOutcome;
using platform::SpeakerState;
namespace fs = std::filesystem;

SpeakerState Speakers() {
    SpeakerState state;
    state.sink = "alsa_output.pci-0000_00_1f.3.analog-stereo";
    state.volume = {47841, 45000};  // 73 %, off balance: not on any step scale
    state.defaultSink = state.sink;
    state.redirects = {"sonvelle_loopback_4242_1"};
    state.server = "/run/user/1000/pulse/native";
    return state;
}

// The speakers as a script: what they hold, what is asked of them, and whether the record was on
// disk when they were turned down. Restore behaves as the real one: nothing on another server, a
// sink other than the present one is absent, a sink no longer at the level left was set since, the
// server is known by its address (an earlier version's "user@host address" by the address in it).
class ScriptedSpeakers final : public ISpeakerDevice {
public:
    explicit ScriptedSpeakers(fs::path record) : m_record(std::move(record)) {}

    ClaimOutcome Claim(long* holder, long /*endedProcess*/) override {
        *holder = claimHolder;
        ++claims;
        return claims <= endingClaims ? ClaimOutcome::HeldByEnding : claim;
    }
    bool ClaimSuperseded(long* holder) override {
        *holder = claimHolder;
        return superseded;
    }
    void MarkClaimDown() override { claimDown = true; }
    void EndClaim() override { calls.push_back("end-claim"); }
    void ReleaseClaim() override { calls.push_back("release-claim"); }
    bool ReadState(SpeakerState* state) override {
        calls.push_back("read-state");
        *state = current;
        return true;
    }
    RestoreOutcome Restore(const SpeakerState& state, bool /*dropOwnRedirects*/, long /*endedProcess*/) override {
        calls.push_back("restore " + state.sink);
        if (restore != RestoreOutcome::Restored) {
            return restore;
        }
        if (!state.server.empty() && platform::pulse::ServerIdentity(state.server) != current.server) {
            return RestoreOutcome::OtherServer;
        }
        if (state.sink != current.sink) {
            return RestoreOutcome::SinkAbsent;
        }
        if (!state.left.empty() && state.left != current.volume) {
            return RestoreOutcome::ChangedSince;
        }
        current.volume = state.volume;
        return RestoreOutcome::Restored;
    }
    bool TurningDownSilencesCapture(const std::string& /*sink*/) override { return noRedirect; }
    bool GetStep(std::uint32_t& value) override {
        calls.push_back("get-step");
        value = step;
        return true;
    }
    bool TurnDown(const std::string& sink, std::uint32_t value, std::vector<std::uint32_t>* left) override {
        calls.push_back("turn-down " + sink + " " + std::to_string(value));
        recordOnDiskWhenSet = fs::exists(m_record);
        step = value;
        current.volume.assign(current.volume.size(), 0);
        *left = current.volume;
        return true;
    }

    SpeakerState current = Speakers();
    std::uint32_t step = 37;
    RestoreOutcome restore = RestoreOutcome::Restored;  // anything else: that outcome, scripted
    ClaimOutcome claim = ClaimOutcome::Claimed;
    int endingClaims = 0;  // the first claims find one that is ending
    int claims = 0;
    bool superseded = false;
    bool claimDown = false;  // the claim says the speakers are down
    long claimHolder = 0;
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
    fs::path Aside(const std::string& sink) const { return stateDir / CSpeakerRecord::AsideName(sink); }
    // The records kept aside for absent speakers.
    std::vector<std::string> AsideRecords() const {
        std::vector<std::string> names;
        if (fs::exists(stateDir)) {
            for (const auto& entry : fs::directory_iterator(stateDir)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("speakers.absent", 0) == 0 && name.find(".corrupt") == std::string::npos) {
                    names.push_back(name);
                }
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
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
    SpeakerState state = Speakers();
    state.machine = "0123456789abcdef";
    state.left = {0, 1};
    const auto parsed = ParseSpeakerRecord(FormatSpeakerRecord(state));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sink, state.sink);
    EXPECT_EQ(parsed->volume, state.volume);
    EXPECT_EQ(parsed->defaultSink, state.defaultSink);
    EXPECT_EQ(parsed->redirects, state.redirects);
    EXPECT_EQ(parsed->server, state.server);
    EXPECT_EQ(parsed->machine, state.machine);
    EXPECT_EQ(parsed->left, state.left);

    const std::string head = "sonvelle-speakers 1\n";
    std::string thirtyThreeChannels;
    for (int c = 0; c < 33; ++c) {
        thirtyThreeChannels += "1 ";
    }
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
        {"left level not a number", head + "sink=a\nvolume=1\ndefault=a\nleft=0 z\n", false},
        {"33 channels", head + "sink=a\nvolume=" + thirtyThreeChannels + "\ndefault=a\n", false},
        {"no default line", head + "sink=a\nvolume=1\n", false},
        {"a line without key", head + "sink=a\nvolume=1\ndefault=a\ngarbage\n", false},
        {"no default sink (none was set)", head + "sink=a\nvolume=65536\ndefault=\n", true},
        {"unknown key of a later version", head + "sink=a\nvolume=1\ndefault=a\ncard=x\n", true},
        {"name with spaces and '='", head + "sink=my sink=2\nvolume=1\ndefault=a\n", true},
        {"an earlier version's server line", head + "sink=a\nvolume=1\ndefault=a\nserver=u@h /p\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseSpeakerRecord(c.text).has_value(), c.valid);
    }
    EXPECT_EQ(ParseSpeakerRecord(head + "sink=my sink=2\nvolume=1\ndefault=a\n")->sink, "my sink=2");
    // The server is named by its address, under a key an earlier version does not compare with the
    // host name; that version's "server=" is read as this server's identity.
    EXPECT_NE(FormatSpeakerRecord(state).find("\naddress=" + state.server + "\n"), std::string::npos);
    EXPECT_EQ(FormatSpeakerRecord(state).find("\nserver="), std::string::npos);
    EXPECT_EQ(ParseSpeakerRecord(head + "sink=a\nvolume=1\ndefault=a\nserver=u@h /p\n")->server, "u@h /p");
    EXPECT_EQ(ParseSpeakerRecord(head + "sink=a\nvolume=1\ndefault=a\nserver=u@h /q\naddress=/p\n")->server, "/p");

    EXPECT_TRUE(IsLaterSpeakerRecord("sonvelle-speakers 2\nanything"));
    EXPECT_TRUE(IsLaterSpeakerRecord("sonvelle-speakers 10"));
    EXPECT_FALSE(IsLaterSpeakerRecord("sonvelle-speakers 1\n"));
    EXPECT_FALSE(IsLaterSpeakerRecord("sonvelle-speakers 2x\n"));
    EXPECT_FALSE(IsLaterSpeakerRecord("sonvelle-speakers 99999999999999999999\n"));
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
    EXPECT_EQ(recorded->left, (std::vector<std::uint32_t>{0, 0})) << "the level the run left, for a later repair";
    EXPECT_EQ(recorded->server, Speakers().server);
    EXPECT_EQ(recorded->machine, LocalMachineId());
    EXPECT_FALSE(fs::exists(stateDir / "speakers.tmp"));
    EXPECT_TRUE(Said("turned the speakers"));

    keeper.SetStep(step);
    EXPECT_EQ(speakers.current.volume, Speakers().volume) << "exact, balance included";
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_TRUE(Said("restored the speakers"));
    keeper.SetStep(step);  // a second restore changes nothing
    EXPECT_EQ(speakers.calls,
              (std::vector<std::string>{"get-step", "read-state", "turn-down " + Speakers().sink + " 0", "end-claim",
                                        "restore " + Speakers().sink, "release-claim"}))
        << "the claim says the run is ending before the restore, and goes after it";
    EXPECT_TRUE(speakers.claimDown) << "the claim said that the speakers were down";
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

// What a start does with a record a run left behind (killed with its guardian, or its speakers
// absent), by what the record says and how the speakers are now: repaired only where things are
// still as that run left them, never blocking a run for a sink that is gone.
TEST_F(SpeakerKeeperTest, LeftoverRecordIsAppliedOnlyWhereItStillHolds) {
    const std::vector<std::uint32_t> userSetSince = {19661, 19661};  // 30 %, set by hand after the kill
    SpeakerState left = Speakers();
    left.machine = LocalMachineId();
    left.left = {0, 0};
    auto with = [&](auto change) {
        SpeakerState state = left;
        change(state);
        return FormatSpeakerRecord(state);
    };
    enum class Then { Removed, Stays, KeptAside, SetAsideCorrupt };
    struct Case {
        const char* name;
        std::string record;
        std::vector<std::uint32_t> speakersNow;
        std::vector<std::uint32_t> speakersAfterRepair;
        Then then;
        bool runTurnsDown;
        const char* said;
    };
    const std::vector<std::uint32_t> down = {0, 0};
    const Case cases[] = {
        {"still at the level left: restored", FormatSpeakerRecord(left), down, Speakers().volume, Then::Removed, true,
         "earlier run"},
        {"set by the user since: dropped, the user's level stands", FormatSpeakerRecord(left), userSetSince,
         userSetSince, Then::Removed, true, "were set since"},
        {"of an earlier version, without the level left: restored",
         with([](SpeakerState& s) { s.left.clear(), s.machine.clear(), s.server.clear(); }), down,
         Speakers().volume, Then::Removed, true, "earlier run"},
        {"another machine's (a shared home)", with([](SpeakerState& s) { s.machine = "another-machine"; }), down,
         down, Then::Stays, false, "another machine"},
        {"another sound server's", with([](SpeakerState& s) { s.server = "/tmp/other/native"; }), down,
         down, Then::Stays, false, "another sound server"},
        {"its sink is gone: kept aside, this run goes on", with([](SpeakerState& s) { s.sink = "usb-headset"; }),
         Speakers().volume, Speakers().volume, Then::KeptAside, true, "absent"},
        {"of a later version", "sonvelle-speakers 2\nsink=x\n", down, down, Then::Stays, false, "later version"},
        {"corrupt", "sonvelle-speakers 1\nsink=a\nvol", Speakers().volume, Speakers().volume,
         Then::SetAsideCorrupt, true, "not a valid record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stateDir);
        lines.clear();
        LeaveRecord(c.record);
        ScriptedSpeakers speakers(Record());
        speakers.current.volume = c.speakersNow;
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        keeper.RepairLeftover();
        EXPECT_EQ(speakers.current.volume, c.speakersAfterRepair);
        EXPECT_TRUE(Said(c.said));
        std::uint32_t step = 99;
        EXPECT_EQ(keeper.ReadStep(step), c.runTurnsDown);
        keeper.SetStep(0);
        EXPECT_EQ(speakers.current.volume == down, c.runTurnsDown || c.speakersNow == down);
        keeper.SetStep(step);
        EXPECT_EQ(speakers.current.volume, c.speakersAfterRepair) << "the run ends with the user's volume";
        EXPECT_EQ(fs::exists(Record()), c.then == Then::Stays);
        EXPECT_EQ(AsideRecords(), c.then == Then::KeptAside ? std::vector<std::string>{Aside("usb-headset").filename()}
                                                             : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(stateDir / "speakers.corrupt"), c.then == Then::SetAsideCorrupt);
        if (c.then == Then::Stays) {
            EXPECT_EQ(ReadFile(Record()), c.record) << "left alone";
        }
    }
}

// The turned-down sink is absent when the run ends: the record stays; the next start keeps it aside
// and still turns the present speakers down and back; a start once the sink is back restores it.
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
    speakers.restore = RestoreOutcome::Restored;
    const SpeakerState analog = speakers.current;
    speakers.current.sink = "hdmi-stereo";  // a profile switch: the analog sink is gone
    speakers.current.volume = {30000, 30000};
    {
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        keeper.RepairLeftover();
        std::uint32_t next = 99;
        ASSERT_TRUE(keeper.ReadStep(next));
        keeper.SetStep(0);
        EXPECT_EQ(speakers.calls.back(), "turn-down hdmi-stereo 0");
        keeper.SetStep(next);
        EXPECT_EQ(speakers.current.volume, (std::vector<std::uint32_t>{30000, 30000}));
        EXPECT_FALSE(fs::exists(Record()));
        EXPECT_TRUE(fs::exists(Aside(Speakers().sink)));
    }
    speakers.current = analog;  // back, at the level the first run left
    speakers.calls.clear();
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    EXPECT_EQ(speakers.calls, std::vector<std::string>{"restore " + Speakers().sink});
    EXPECT_EQ(speakers.current.volume, Speakers().volume);
    EXPECT_TRUE(AsideRecords().empty());
}

// Whatever happened to the session's server during the run, the run's own end puts the user's
// volume back on it (only a later repair respects a level set since, or another server).
TEST_F(SpeakerKeeperTest, RunsEndRestoresWhateverTheServerLooksLikeByThen) {
    struct Case {
        const char* name;
        std::function<void(SpeakerState&)> meanwhile;
    };
    const Case cases[] = {
        {"restarted: the speakers at 100 %", [](SpeakerState& now) { now.volume = {65536, 65536}; }},
        {"its identity reads otherwise", [](SpeakerState& now) { now.server = "/run/user/1000/pulse/native2"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSpeakers speakers(Record());
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        std::uint32_t step = 0;
        ASSERT_TRUE(keeper.ReadStep(step));
        keeper.SetStep(0);
        c.meanwhile(speakers.current);
        keeper.SetStep(step);
        EXPECT_EQ(speakers.current.volume, Speakers().volume);
        EXPECT_FALSE(fs::exists(Record()));
    }
}

// Records of two absent sinks (a Bluetooth speaker and a USB headset): both are kept, neither
// blocks the present speakers, and each is restored at a start when its sink is back.
TEST_F(SpeakerKeeperTest, RecordsOfTwoAbsentSinksAreEachKeptUntilTheirSinkIsBack) {
    const std::vector<std::uint32_t> users = {39322, 39322};  // 60 %
    auto recordOf = [&](const std::string& sink) {
        SpeakerState state = Speakers();
        state.sink = state.defaultSink = sink;
        state.volume = users;
        state.machine = LocalMachineId();
        state.left = {0, 0};
        return state;
    };
    ScriptedSpeakers speakers(Record());
    // The first absent sink's record was kept aside by an earlier start; the second's is current.
    fs::create_directories(stateDir);
    std::ofstream(Aside("bluez_output.speaker")) << FormatSpeakerRecord(recordOf("bluez_output.speaker"));
    LeaveRecord(FormatSpeakerRecord(recordOf("usb-headset")));
    {
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        std::uint32_t step = 0;
        ASSERT_TRUE(keeper.ReadStep(step)) << "the present speakers are turned down all the same";
        keeper.SetStep(0);
        keeper.SetStep(step);
    }
    EXPECT_EQ(speakers.current.volume, Speakers().volume);
    EXPECT_EQ(AsideRecords(), (std::vector<std::string>{Aside("bluez_output.speaker").filename(),
                                                        Aside("usb-headset").filename()}));
    for (const std::string sink : {"usb-headset", "bluez_output.speaker"}) {
        SCOPED_TRACE(sink);
        speakers.current = recordOf(sink);  // back, at the level the program left
        speakers.current.volume = {0, 0};
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        keeper.RepairLeftover();
        EXPECT_EQ(speakers.current.volume, users);
        EXPECT_FALSE(fs::exists(Aside(sink)));
    }
    EXPECT_TRUE(AsideRecords().empty());
}

// A record of an earlier version's single slot for absent speakers is repaired like the others.
TEST_F(SpeakerKeeperTest, EarlierVersionsAbsentRecordIsRestoredWhenItsSinkIsBack) {
    SpeakerState earlier = Speakers();
    earlier.server = "user@old-host-name /run/user/1000/pulse/native";
    earlier.left = {0, 0};
    fs::create_directories(stateDir);
    std::ofstream(stateDir / "speakers.absent") << FormatSpeakerRecord(earlier);
    ScriptedSpeakers speakers(Record());
    speakers.current.volume = {0, 0};
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    EXPECT_EQ(speakers.calls.front(), "restore " + Speakers().sink);
    EXPECT_TRUE(AsideRecords().empty());
}

// The default changes between reading the speakers and turning them down (a headset coming up at
// login): the sink read is the one turned down, by its name.
TEST_F(SpeakerKeeperTest, TurnDownActsOnTheSinkRead) {
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    std::uint32_t step = 0;
    ASSERT_TRUE(keeper.ReadStep(step));
    speakers.current.sink = "bluez_output.headset";
    keeper.SetStep(0);
    EXPECT_EQ(speakers.calls.back(), "turn-down " + Speakers().sink + " 0");
}

// Another copy of the program (with a state directory of its own) holds the claim on the server:
// this one leaves the speakers alone.
TEST_F(SpeakerKeeperTest, ClaimHeldByAnotherCopyLeavesTheSpeakersAlone) {
    ScriptedSpeakers speakers(Record());
    speakers.claim = ClaimOutcome::HeldByAnother;
    speakers.claimHolder = 4242;
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    keeper.RepairLeftover();
    std::uint32_t step = 5;
    EXPECT_FALSE(keeper.ReadStep(step));
    keeper.SetStep(0);
    keeper.SetStep(step);
    EXPECT_TRUE(speakers.calls.empty());
    EXPECT_TRUE(Said("process 4242"));
}

// A start meets the lock held by one on its way out (a run putting the speakers back as it ends,
// a guardian repairing after a crash): it waits for it, then runs as any other. A running copy is
// not waited for.
TEST_F(SpeakerKeeperTest, StartWaitsForALockHeldByOneOnItsWayOutButNotForARunningCopy) {
    struct Case {
        const char* name;
        CSpeakerRecord::Holder holder;
        bool waits;
    };
    const Case cases[] = {
        {"a run putting the speakers back", CSpeakerRecord::Holder::Ending, true},
        {"a guardian repairing", CSpeakerRecord::Holder::Guardian, true},
        {"a running copy", CSpeakerRecord::Holder::Program, false},
    };
    constexpr auto kHeldFor = std::chrono::milliseconds(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stateDir);
        lines.clear();
        CSpeakerRecord other(stateDir.string());
        std::string error;
        ASSERT_EQ(other.Acquire(&error, 0, 0, c.holder), CSpeakerRecord::Lock::Held) << error;
        std::thread letGo([&] {
            std::this_thread::sleep_for(kHeldFor);
            other.Release();
        });
        ScriptedSpeakers speakers(Record());
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t step = 0;
        EXPECT_EQ(keeper.ReadStep(step), c.waits);
        const auto waited = std::chrono::steady_clock::now() - start;
        letGo.join();
        if (c.waits) {
            EXPECT_GE(waited, kHeldFor - std::chrono::milliseconds(50));
            keeper.SetStep(0);
            EXPECT_EQ(speakers.current.volume, (std::vector<std::uint32_t>{0, 0})) << "it runs as any other";
            keeper.SetStep(step);
        } else {
            EXPECT_LT(waited, kHeldFor);
            EXPECT_TRUE(Said("another instance"));
        }
    }
}

// A claim on the server held by a copy that is ending is waited for (a few seconds at most);
// one still there after that is a copy that runs on, and the speakers are left to it.
TEST_F(SpeakerKeeperTest, ClaimOfACopyThatIsEndingIsWaitedFor) {
    struct Case {
        const char* name;
        int endingClaims;
        bool turnsDown;
    };
    const Case cases[] = {
        {"gone in a moment", 3, true},
        {"still there after the wait", 1000, false},
    };
    platform::FakeClock clock;
    platform::ScopedClock installed(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stateDir);
        lines.clear();
        ScriptedSpeakers speakers(Record());
        speakers.endingClaims = c.endingClaims;
        speakers.claimHolder = 4242;
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        const std::uint64_t start = clock.NowMs();
        std::uint32_t step = 0;
        EXPECT_EQ(keeper.ReadStep(step), c.turnsDown);
        EXPECT_EQ(Said("process 4242"), !c.turnsDown);
        const std::uint64_t waited = clock.NowMs() - start;
        EXPECT_GE(waited, c.turnsDown ? 300u : CSpeakerKeeper::kEndingWaitMs);
        EXPECT_LE(waited, CSpeakerKeeper::kEndingWaitMs + 100);
    }
}

// The run's end says it is ending and lets the lock go once the speakers are back, so that a copy
// started meanwhile goes on at once, before this one has shut everything else down.
TEST_F(SpeakerKeeperTest, RunsEndLetsTheLockGoOnceTheSpeakersAreBack) {
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper first(speakers, stateDir.string(), Collect());
    std::uint32_t step = 0;
    ASSERT_TRUE(first.ReadStep(step));
    first.SetStep(0);
    EXPECT_EQ(ReadFile(stateDir / "speakers.lock"), std::to_string(::getpid()) + " program\n");
    first.SetStep(step);
    EXPECT_EQ(ReadFile(stateDir / "speakers.lock"), std::to_string(::getpid()) + " ending\n");
    ScriptedSpeakers nextSpeakers(Record());
    CSpeakerKeeper next(nextSpeakers, stateDir.string(), Collect());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(next.ReadStep(step));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The sound server restarted and a copy claimed in the moment before this run's claim was back:
// that copy's claim is superseded, and at its end it leaves the speakers to this (older) run.
TEST_F(SpeakerKeeperTest, RunWhoseClaimWasSupersededLeavesTheSpeakersToTheOlderCopy) {
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    std::uint32_t step = 0;
    ASSERT_TRUE(keeper.ReadStep(step));
    keeper.SetStep(0);
    speakers.superseded = true;
    speakers.claimHolder = 4242;
    speakers.calls.clear();
    keeper.SetStep(step);
    EXPECT_EQ(speakers.calls, (std::vector<std::string>{"end-claim", "release-claim"})) << "no restore";
    EXPECT_EQ(speakers.current.volume, (std::vector<std::uint32_t>{0, 0})) << "the older copy restores them";
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_TRUE(Said("process 4242"));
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
    EXPECT_EQ(speakers.calls, (std::vector<std::string>{"get-step", "read-state", "end-claim", "release-claim"}));
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_TRUE(Said("no redirect"));
}

// A state directory that is not safely the user's is refused, and the speakers stay up.
TEST_F(SpeakerKeeperTest, UnsafeStateDirectoryLeavesTheSpeakersUp) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
    };
    const Case cases[] = {
        // A file where the directory should be (permissions would not stop root).
        {"not a directory", [&] { std::ofstream(stateDir.string()) << "a file, not a directory"; },
         "Not a directory"},
        {"writable by others",
         [&] {
             fs::create_directories(stateDir);
             fs::permissions(stateDir, fs::perms::all);
         },
         "writable by others"},
        {"a link to another directory",
         [&] {
             fs::create_directories(stateDir.parent_path() / "elsewhere");
             fs::create_directory_symlink(stateDir.parent_path() / "elsewhere", stateDir);
         },
         "cannot open the state directory"},
        {"another user's",
         [&] {
             fs::create_directories(stateDir);
             if (::chown(stateDir.c_str(), ::geteuid() + 1, ::getegid()) != 0) {
                 fs::permissions(stateDir, fs::perms::all);  // not root: the other refusal stands in
             }
         },
         "another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stateDir.parent_path());
        fs::create_directories(stateDir.parent_path());
        lines.clear();
        c.make();
        ScriptedSpeakers speakers(Record());
        CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
        keeper.RepairLeftover();
        std::uint32_t step = 0;
        EXPECT_FALSE(keeper.ReadStep(step));
        EXPECT_TRUE(speakers.calls.empty());
        EXPECT_TRUE(Said(c.said)) << (lines.empty() ? "" : lines.front());
        EXPECT_TRUE(Said("not be turned down"));
    }
}

// A link planted where the record's temporary file goes is not written through.
TEST_F(SpeakerKeeperTest, LinkPlantedAtTheTemporaryFileIsNotWrittenThrough) {
    fs::create_directories(stateDir);
    const fs::path outside = stateDir.parent_path() / "outside";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, stateDir / "speakers.tmp");
    ScriptedSpeakers speakers(Record());
    CSpeakerKeeper keeper(speakers, stateDir.string(), Collect());
    std::uint32_t step = 0;
    ASSERT_TRUE(keeper.ReadStep(step));
    keeper.SetStep(0);
    EXPECT_EQ(ReadFile(outside), "precious");
    EXPECT_TRUE(ParseSpeakerRecord(ReadFile(Record())));
    keeper.SetStep(step);
}

}  // namespace
