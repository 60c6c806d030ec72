// Several rooms at once: the program's control point, supervisors and HTTP server against fake
// renderers in a private network, each case a script over renderers that are current together
// (named, as the command line or the config file name them, or picked). What one renderer does
// (leaves, stops reading, restarts elsewhere, takes long to start, drops its starts) must never
// delay, restart or cut another; a sound start starts all, silence stops all. And a delayed
// renderer gets each byte its delay after an undelayed one, measured where the renderers receive
// the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "multi_connection_renderer.h"
#include "program_side.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;

namespace {

using Clock = MultiConnectionRenderer::Clock;

struct Room {
    const char* address;
    const char* name;
    RendererHabits habits;
    bool chosen = true;  // named for the program
    RendererStrictness strictness{};
};

struct Scene {
    ProgramSide& program;
    std::vector<std::unique_ptr<MultiConnectionRenderer>>& units;
    const std::vector<Room>& rooms;
};

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The first word of a played body (the feeder's count); its header is the stream's.
std::uint32_t FirstWord(const std::string& played) {
    std::uint32_t word = 0;
    std::memcpy(&word, played.data() + kWavHeaderSize, 4);
    return word;
}

// When `unit` received the byte at `offset` of its played body.
Clock::time_point ReceivedAt(const MultiConnectionRenderer& unit, std::size_t offset) {
    std::size_t end = 0;
    for (const auto& [at, bytes] : unit.Receipts()) {
        end += bytes;
        if (end > offset) {
            return at;
        }
    }
    return {};
}

// The longest time between two receipts of `unit` from `since` on.
double LongestGapMs(const MultiConnectionRenderer& unit, Clock::time_point since) {
    double longest = 0;
    Clock::time_point last = since;
    for (const auto& [at, bytes] : unit.Receipts()) {
        if (at < since) {
            continue;
        }
        longest = std::max(longest, Ms(at - last));
        last = at;
    }
    return std::max(longest, Ms(Clock::now() - last));
}

std::vector<Clock::time_point> ActionTimes(const MultiConnectionRenderer& unit, const std::string& name) {
    std::vector<Clock::time_point> times;
    for (const auto& action : unit.Actions()) {
        if (action.name == name) {
            times.push_back(action.at);
        }
    }
    return times;
}

// Stopped: its stream ended (the stream ends just before the Stop goes out) and Stop its last word.
bool Stopped(const MultiConnectionRenderer& unit) {
    const std::vector<std::string> heard = unit.ActionNames();
    return !unit.Playing() && !heard.empty() && heard.back() == "Stop";
}

bool PlaysAudio(const MultiConnectionRenderer& unit, std::size_t bytes = 64000) {
    return unit.Playing() && unit.PlayedBody().size() > kWavHeaderSize + bytes;
}

// The Plays a sound start made on the first two units: within 250 ms of each other.
void ExpectPlaysTogether(Scene& s, std::size_t playIndex) {
    const auto first = ActionTimes(*s.units[0], "Play");
    const auto second = ActionTimes(*s.units[1], "Play");
    ASSERT_GT(first.size(), playIndex);
    ASSERT_GT(second.size(), playIndex);
    const double apart = std::abs(Ms(first[playIndex] - second[playIndex]));
    std::printf("Plays %.1f ms apart\n", apart);
    EXPECT_LE(apart, 250.0);
}

// Both bodies are the captured PCM, whole, and the same sample for sample where they overlap.
void ExpectSamePcm(Scene& s) {
    const std::string a = s.units[0]->PlayedBody();
    const std::string b = s.units[1]->PlayedBody();
    ASSERT_EQ(FirstBrokenWord(a), std::string::npos);
    ASSERT_EQ(FirstBrokenWord(b), std::string::npos);
    const std::uint32_t firstA = FirstWord(a);
    const std::uint32_t firstB = FirstWord(b);
    const std::uint32_t from = std::max(firstA, firstB);
    const std::size_t atA = kWavHeaderSize + 4 * static_cast<std::size_t>(from - firstA);
    const std::size_t atB = kWavHeaderSize + 4 * static_cast<std::size_t>(from - firstB);
    const std::size_t overlap = std::min(a.size() - atA, b.size() - atB) / 4 * 4;
    ASSERT_GT(overlap, 128000u) << "less than a second in common";
    EXPECT_EQ(std::memcmp(a.data() + atA, b.data() + atB, overlap), 0);
}

// Two named rooms start together at the program's start (they answer the search 300 ms apart)
// and play the same PCM; silence stops both and the next sound starts both, together again.
void BothPlayTheSamePcmAndStartAndStopTogether(Scene& s) {
    ExpectPlaysTogether(s, 0);
    ASSERT_TRUE(Eventually([&] { return s.units[0]->PlayedBody().size() > 3 * 128000 &&
                                        s.units[1]->PlayedBody().size() > 3 * 128000; },
                           20s));
    ExpectSamePcm(s);

    s.program.m_feeder.Pause(true);
    ASSERT_TRUE(Eventually([&] { return Stopped(*s.units[0]) && Stopped(*s.units[1]); }, 15s))
        << "the silence did not stop both";
    s.program.m_feeder.Pause(false);
    ASSERT_TRUE(Eventually([&] { return PlaysAudio(*s.units[0]) && PlaysAudio(*s.units[1]); }, 15s))
        << "the sound did not start both";
    ExpectPlaysTogether(s, 1);
    EXPECT_EQ(s.program.m_app.m_restarts.load(), 0);
}

// One room's renderer goes away mid-stream: the other's stream goes on without a gap and it hears
// nothing new, through the search that drops the one that left.
void OneLeavesMidStream(Scene& s) {
    const std::vector<std::string> heard = s.units[1]->ActionNames();
    const auto left = Clock::now();
    s.units[0].reset();
    std::this_thread::sleep_for(7s);  // a search, which drops it, and more
    const double gap = LongestGapMs(*s.units[1], left);
    std::printf("longest gap of the other room after one left: %.0f ms\n", gap);
    EXPECT_LE(gap, 300.0);
    EXPECT_EQ(s.units[1]->ActionNames(), heard) << "the other room was sent something";
    EXPECT_EQ(s.program.m_app.m_restarts.load(), 0);
    EXPECT_EQ(FirstBrokenWord(s.units[1]->PlayedBody()), std::string::npos);
}

// One room's renderer stops reading (its connection stays open): its stream is ended and it is
// started again, without a server restart; the other plays on without a gap.
void OneStopsReading(Scene& s) {
    const auto since = Clock::now();
    ASSERT_TRUE(Eventually([&] { return ActionTimes(*s.units[0], "Play").size() >= 2; }, 30s))
        << "the room that stopped reading was never started again";
    const double gap = LongestGapMs(*s.units[1], since);
    std::printf("stopped reading: started again %.1f s later; the other's longest gap %.0f ms\n",
                Ms(ActionTimes(*s.units[0], "Play")[1] - since) / 1000, gap);
    EXPECT_LE(gap, 300.0);
    EXPECT_EQ(ActionTimes(*s.units[1], "Play").size(), 1u) << "the other room was started again";
    EXPECT_EQ(s.program.m_app.m_restarts.load(), 0) << "the server was restarted under the other room";
}

// The user picks the renderer that answers searches later, then it restarts on another port while
// the other still answers every search first: it stays chosen and plays again where it now is, and
// the music never moves to the other, which hears nothing after the Stop of the pick.
void PickedMovesWhileAnotherIsListedFirst(Scene& s) {
    ASSERT_TRUE(Eventually([&] { return PlaysAudio(*s.units[0]); }, 30s)) << "the first found never played";
    const RendererPtr picked = s.program.Find(platform::Widen(s.rooms[1].name).c_str());
    ASSERT_NE(picked, nullptr);
    ASSERT_TRUE(s.program.Pick(picked));
    ASSERT_TRUE(Eventually([&] { return PlaysAudio(*s.units[1]); }, 20s)) << "the picked one never played";
    ASSERT_TRUE(Eventually([&] { return Stopped(*s.units[0]); }, 10s)) << "the first found was not stopped";
    const std::vector<std::string> heard = s.units[0]->ActionNames();

    const std::uint16_t oldPort = s.units[1]->Port();
    s.units[1].reset();
    std::this_thread::sleep_for(2s);
    const Room& room = s.rooms[1];
    s.units[1] = std::make_unique<MultiConnectionRenderer>(room.address, room.name, false, RendererStrictness{}, 0,
                                                           room.habits);
    START_FAKE(*s.units[1]);
    ASSERT_NE(s.units[1]->Port(), oldPort);
    ASSERT_TRUE(Eventually([&] { return PlaysAudio(*s.units[1]); }, 30s)) << "the picked one never played again";
    EXPECT_EQ(s.units[0]->ActionNames(), heard) << "the music moved to a renderer nobody picked";
    EXPECT_FALSE(s.units[0]->Playing());
}

// A start whose SetAVTransportURI takes 2.5 s (a metadata retry), and a search soon after its Play went
// out: the search sends nothing. (The race itself, a search before the stream request came, is timed
// exactly with the fake clock in tests/upnp/rooms_test.cpp; here the real threads and sockets. On a
// loaded machine the first slow answer may miss the action time-out and be made again, so what is
// compared is what the search adds.)
void StartUnderWayAndASearch(Scene& s) {
    const std::vector<std::string> before = s.units[0]->ActionNames();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back(), "Play");
    s.program.m_cp->FindRenderers(s.program.m_cp->m_strDeviceType.c_str(), s.program.m_cp->m_strManufacturer.c_str());
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(s.units[0]->ActionNames(), before) << "the search started the renderer again";
}

// Two renderers on one host (two instances on one small computer), switched between: the one
// switched away from has its stream ended though its address stays admitted, and the other plays.
void TwoOnOneHostSwitchedBetween(Scene& s) {
    const RendererPtr first = s.program.Find(platform::Widen(s.rooms[0].name).c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(s.program.Pick(first));
    ASSERT_TRUE(Eventually([&] { return PlaysAudio(*s.units[0], 128000); }, 20s));
    for (const std::size_t to : {std::size_t{1}, std::size_t{0}}) {
        MultiConnectionRenderer& next = *s.units[to];
        MultiConnectionRenderer& old = *s.units[1 - to];
        const RendererPtr picked = s.program.Find(platform::Widen(s.rooms[to].name).c_str());
        ASSERT_NE(picked, nullptr);
        ASSERT_TRUE(s.program.Pick(picked));
        ASSERT_TRUE(Eventually([&] { return Stopped(old); }, 10s)) << "the old one's stream stays open";
        const std::size_t fed = old.PlayedBody().size();
        ASSERT_TRUE(Eventually([&] { return PlaysAudio(next, 128000); }, 20s)) << "the picked one never played";
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(old.PlayedBody().size(), fed) << "the old one is still fed";
        EXPECT_EQ(OpenStreamSessions(), 1);
    }
}

// A renderer with Rygel's habit (a Play soon after Stop is lost: its GET closed after the header)
// plays within 2 s of each sound start, every time, with or without GetTransportInfo to settle by,
// and with the rest of Rygel's ways (HEAD first, a type from its sink list, no presentation page).
void DropsQuickPlays(Scene& s) {
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("sound start " + std::to_string(start));
        s.program.m_feeder.Pause(true);
        ASSERT_TRUE(Eventually([&] { return !s.units[0]->Playing(); }, 15s)) << "the silence did not stop it";
        const std::size_t playsBefore = s.units[0]->PlayStarts().size();
        s.program.m_feeder.Pause(false);
        const auto sound = Clock::now();
        ASSERT_TRUE(Eventually([&] { return s.units[0]->PlayStarts().size() > playsBefore; }, 10s));
        const double took = Ms(s.units[0]->PlayStarts().back() - sound);
        std::printf("played %.0f ms after the sound started (%d Plays lost so far)\n", took,
                    s.units[0]->LostPlays());
        EXPECT_LE(took, 2000.0);
        ASSERT_TRUE(Eventually([&] { return PlaysAudio(*s.units[0]); }, 10s));
    }
}

}  // namespace

TEST(Rooms, EveryCurrentRendererPlaysWhateverTheOthersDo) {
    const RendererHabits first{.answerDelaysMs = {0}};
    const RendererHabits later{.answerDelaysMs = {300}};
    struct Case {
        const char* name;
        std::vector<Room> rooms;
        bool soundFirst;  // the PC plays from the start (else silent until the script)
        std::function<void(Scene&)> script;
    };
    const Case cases[] = {
        {"both play the same PCM, started and stopped together",
         {{"127.0.0.21", "Kitchen", first}, {"127.0.0.22", "Living", later}},
         true,
         BothPlayTheSamePcmAndStartAndStopTogether},
        {"one leaves mid-stream", {{"127.0.0.23", "Kitchen", {}}, {"127.0.0.24", "Living", {}}}, true,
         OneLeavesMidStream},
        {"one stops reading",
         {{"127.0.0.25", "Kitchen", {.stopsReadingAfter = 2 * 128000}}, {"127.0.0.26", "Living", {}}},
         true,
         OneStopsReading},
        {"the picked one moves while another is listed first",
         {{"127.0.0.27", "First", first, false}, {"127.0.0.28", "Picked", later, false}},
         true,
         PickedMovesWhileAnotherIsListedFirst},
        {"a start under way and a search",
         {{"127.0.0.29", "Slow", {.uriAnswerDelayMs = 2500}}},
         true,
         StartUnderWayAndASearch},
        {"two on one host switched between",
         {{"127.0.0.30", "Upstairs", {}, false}, {"127.0.0.30", "Downstairs", {}, false}},
         true,
         TwoOnOneHostSwitchedBetween},
        {"drops a Play soon after Stop, settles by GetTransportInfo",
         {{"127.0.0.31", "Settling", {.transportInfo = true, .settleMs = 200}}},
         false,
         DropsQuickPlays},
        {"drops a Play soon after Stop, nothing to settle by",
         {{"127.0.0.32", "Dropping", {.settleMs = 200}}},
         false,
         DropsQuickPlays},
        {"Rygel's renderer: HEAD first, a type from its sink list, no presentation page, drops quick Plays",
         {{"127.0.0.33",
           "Rygel",
           {.transportInfo = true, .settleMs = 200},
           true,
           {.headFirst = true, .sinkTypes = {"audio/wav", "audio/x-wav"}, .noPresentationUrl = true}}},
         false,
         DropsQuickPlays},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("[%s]\n", c.name);
        PrivateNetwork net;
        REQUIRE_NETWORK(net);
        std::vector<std::unique_ptr<MultiConnectionRenderer>> units;
        std::vector<platform::WString> names;
        for (const Room& room : c.rooms) {
            units.push_back(std::make_unique<MultiConnectionRenderer>(room.address, room.name, false,
                                                                      room.strictness, 0, room.habits));
            START_FAKE(*units.back());
            if (room.chosen) {
                names.push_back(platform::Widen(room.name));
            }
        }
        ProgramSide program("");
        ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
        program.m_cp->m_selection.SetNames(names);
        program.m_feeder.Pause(!c.soundFirst);
        ASSERT_TRUE(program.StartDiscovery());
        if (c.soundFirst && !names.empty()) {
            ASSERT_TRUE(Eventually(
                [&] {
                    for (std::size_t i = 0; i < units.size(); ++i) {
                        if (c.rooms[i].chosen && !PlaysAudio(*units[i])) {
                            return false;
                        }
                    }
                    return true;
                },
                30s))
                << "the named renderers never all played";
        }
        Scene scene{program, units, c.rooms};
        c.script(scene);
    }
}

// A room held back by 700 ms (its [NAME] section's delay) receives each byte 700 ms after the
// undelayed room does, timed where each renderer receives it: every receipt of the delayed room over
// a few seconds against when the undelayed room received the same byte. A single receipt may be late
// on a loaded machine (a pool or player thread woken late), in either room, so the accuracy is the
// median's; that no byte reaches the delayed room before it was captured 700 ms earlier is exact.
TEST(Rooms, ADelayedRoomReceivesEachByteItsDelayLater) {
    constexpr std::uint32_t kDelayMs = 700;
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    MultiConnectionRenderer early("127.0.0.41", "Early", false);
    MultiConnectionRenderer late("127.0.0.42", "Late", false);
    START_FAKE(early);
    START_FAKE(late);
    ProgramSide program("");
    ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
    program.m_cp->m_settings.sections = {{u"Late", RendererSettings{std::nullopt, std::nullopt, kDelayMs}}};
    program.m_cp->m_selection.SetSections({u"Late"});
    program.m_cp->m_selection.SetNames({u"Early", u"Late"});
    ASSERT_TRUE(program.StartDiscovery());
    ASSERT_TRUE(Eventually([&] { return PlaysAudio(early) && PlaysAudio(late); }, 30s)) << "not both playing";

    // From a word written from now on, for about four seconds of the delayed room's receipts.
    const std::uint32_t from = program.m_feeder.WordsWritten() + 1;
    const std::uint32_t to = from + 4 * 32000;
    ASSERT_TRUE(Eventually([&] {
        const std::string played = late.PlayedBody();
        return played.size() > kWavHeaderSize + 4 * static_cast<std::size_t>(to - FirstWord(played)) &&
               early.PlayedBody().size() > kWavHeaderSize + 4 * static_cast<std::size_t>(to - FirstWord(early.PlayedBody()));
    }, 10s));
    const std::string latePlayed = late.PlayedBody();
    const std::uint32_t lateFirst = FirstWord(latePlayed);
    const std::uint32_t earlyFirst = FirstWord(early.PlayedBody());
    // The tick (GetTickCount64) of a steady-clock time point.
    const auto tickOf = [](Clock::time_point at) { return Ms(at.time_since_epoch()) + 1; };
    // When the feeder wrote the word: the first tick whose position is past it.
    const auto writtenAt = [&](std::uint32_t word) {
        std::uint64_t lo = 0;
        std::uint64_t hi = platform::GetTickCount64();
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (program.m_ring.PositionAt(mid) > 4ull * word) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo;
    };

    // The first word that begins in each receipt of the delayed room.
    std::vector<std::uint32_t> words;
    std::size_t end = 0;
    for (const auto& [at, bytes] : late.Receipts()) {
        const std::size_t offset = std::max(end, kWavHeaderSize);
        end += bytes;
        const std::uint32_t word = lateFirst + static_cast<std::uint32_t>((offset - kWavHeaderSize + 3) / 4);
        if (word >= from && word < to) {
            words.push_back(word);
        }
    }
    std::vector<double> offsets;
    for (const std::uint32_t word : words) {
        const Clock::time_point lateAt = ReceivedAt(late, kWavHeaderSize + 4 * static_cast<std::size_t>(word - lateFirst));
        // Ticks are whole milliseconds: the write's tick is at most 1 ms before the write.
        ASSERT_GE(tickOf(lateAt) + 1, static_cast<double>(writtenAt(word) + kDelayMs))
            << "word " << word << " reached the delayed room before it was " << kDelayMs << " ms old";
        offsets.push_back(Ms(lateAt - ReceivedAt(early, kWavHeaderSize + 4 * static_cast<std::size_t>(word - earlyFirst))));
    }
    ASSERT_GE(offsets.size(), 40u) << "the delayed room's receipts over four seconds";
    std::sort(offsets.begin(), offsets.end());
    const double median = offsets[offsets.size() / 2];
    std::printf("the delayed room received its bytes %.1f .. %.1f ms later (median %.1f over %zu receipts; delay %u ms)\n",
                offsets.front(), offsets.back(), median, offsets.size(), kDelayMs);
    RecordProperty("median_offset_ms", static_cast<int>(median));
    EXPECT_NEAR(median, kDelayMs, 20.0);
    EXPECT_EQ(FirstBrokenWord(latePlayed), std::string::npos);
}
