// Which claim owns the speakers, and how a sound server is named, without a server: the claim's
// value, the order of claims (the time they were made, not the server's client ids, which PipeWire
// reuses) and the spellings of one server's address.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pulse/pulse_queries.h"
#include "platform/audio/speaker_claim.h"

namespace {

using namespace platform;

// Formats a claim and parses the text back, expecting the same four fields, then feeds
// ParseClaimToken text that must give nothing. The round trip alone would not show that malformed
// values on the server are turned away.
TEST(SpeakerClaimToken, RoundTripsAndRejectsWhatIsNotAClaim) {
    // The four tokens cover the four combinations of down and ending, so a flag that is dropped or
    // swapped in the text shows up.
    for (const ClaimToken& token : {ClaimToken{4242, 1767000000123456LL, false, false}, ClaimToken{7, 1, true, false},
                                    ClaimToken{7, 1, false, true}, ClaimToken{7, 1, true, true}}) {
        const std::optional<ClaimToken> parsed = ParseClaimToken(FormatClaimToken(token));
        ASSERT_TRUE(parsed) << FormatClaimToken(token);
        EXPECT_EQ(parsed->process, token.process);
        EXPECT_EQ(parsed->madeUs, token.madeUs);
        EXPECT_EQ(parsed->down, token.down);
        EXPECT_EQ(parsed->ending, token.ending);
    }
    // A lone process id still parses, with a time of 0. That sorts before any real time, which is
    // why the next test expects such a claim to win against one made at 2000.
    const std::optional<ClaimToken> earlier = ParseClaimToken("4242");
    ASSERT_TRUE(earlier) << "an earlier version's claim: the process id alone";
    EXPECT_EQ(earlier->madeUs, 0);
    // Refused are empty text, a non-numeric id, ids of zero or below, an id of 99999999999, a time
    // that is no number, an unknown word, a repeated one, a word after "ending", and a flag where
    // the time belongs.
    for (const char* value : {"", "x", "-5 10", "0 10", "12 x", "12 10 over", "12 10 ending more",
                              "12 10 down down", "99999999999 10", "12 down"}) {
        EXPECT_FALSE(ParseClaimToken(value)) << value;
    }
}

// Gives DecideClaim a list of claims as a server might show them and checks both the outcome and
// the process reported as holder. The smaller time wins, and equal times fall back to the smaller
// process id.
TEST(SpeakerClaimToken, TheClaimMadeFirstOwnsTheSpeakers) {
    const ClaimToken own{500, 2000, false, false};
    struct Case {
        const char* name;
        std::vector<ClaimToken> claims;
        // The process id of a run known to have ended, whose claim no longer counts; 0 when there
        // is none.
        long ended;
        ClaimOutcome outcome;
        long holder;
    };
    // At the shared time 2000, process 400 beats 500 but 600 does not. With 800 ending (made at
    // 1000) and 900 running (made at 1500), the answer is 900: a running holder takes precedence
    // over an ending one, even when the ending one is older.
    const Case cases[] = {
        {"alone", {own}, 0, ClaimOutcome::Claimed, 0},
        {"another made later (a lower client id on PipeWire, which reuses them, does not count)",
         {{900, 3000, false, false}, own}, 0, ClaimOutcome::Claimed, 0},
        {"another made earlier", {own, {900, 1000, false, false}}, 0, ClaimOutcome::HeldByAnother, 900},
        {"made at the same time: the lower process id", {own, {400, 2000, false, false}}, 0, ClaimOutcome::HeldByAnother,
         400},
        {"made at the same time by a higher process id", {own, {600, 2000, false, false}}, 0, ClaimOutcome::Claimed, 0},
        {"an earlier version's claim", {own, {900, 0, false, false}}, 0, ClaimOutcome::HeldByAnother, 900},
        {"made earlier by a run that is ending", {own, {900, 1000, false, true}}, 0, ClaimOutcome::HeldByEnding, 900},
        {"one ending and one running, both earlier", {{800, 1000, false, true}, {900, 1500, false, false}}, 0,
         ClaimOutcome::HeldByAnother, 900},
        {"made earlier by the process that has ended", {own, {900, 1000, false, false}}, 900, ClaimOutcome::Claimed, 0},
        {"this process's own other claim", {own, {500, 1000, false, false}}, 0, ClaimOutcome::Claimed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 0 for each case, so a holder left from the case before cannot satisfy the
        // check.
        long holder = 0;
        EXPECT_EQ(DecideClaim(own, c.claims, c.ended, &holder), c.outcome);
        EXPECT_EQ(holder, c.holder);
    }
}

// A claim made already is superseded only by another process's made before it whose run has
// turned the speakers down (it has the user's level and puts it back itself).
TEST(SpeakerClaimToken, SupersededOnlyByAnOlderClaimWhoseRunTurnedTheSpeakersDown) {
    const ClaimToken own{500, 2000, true, false};
    struct Case {
        const char* name;
        ClaimToken other;
        bool superseded;
    };
    // The two conditions are tried apart: older without down fails, and down without older (3000
    // against 2000) fails. The ending flag makes no difference here, unlike in DecideClaim.
    const Case cases[] = {
        {"older, turned down", {900, 1000, true, false}, true},
        {"older, turned down, ending", {900, 1000, true, true}, true},
        {"older, never turned down (no redirect possible)", {900, 1000, false, false}, false},
        {"newer, turned down", {900, 3000, true, false}, false},
        {"an earlier version's (neither time nor state)", {900, 0, false, false}, false},
        {"this process's own", {500, 1000, true, false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long holder = 0;
        // The list includes the claim itself, which must not count as its own rival.
        EXPECT_EQ(SupersededBy(own, {own, c.other}, &holder), c.superseded);
        EXPECT_EQ(holder, c.superseded ? c.other.process : 0);
    }
}

// One server, however its address is spelled; the host's name is no part of it.
TEST(SpeakerServerIdentity, OneServerHasOneIdentity) {
    struct Case {
        const char* address;
        const char* identity;
    };
    // A leading "{...}", a "user@host " part and "unix:" are all stripped, leaving the bare socket
    // path, so the first five spellings compare equal. A tcp address keeps its scheme, host and
    // port.
    const Case cases[] = {
        {"/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"unix:/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"{0123abcd}unix:/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"alice@laptop /run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"alice@renamed-laptop unix:/run/user/1000/pulse/native", "/run/user/1000/pulse/native"},
        {"tcp:192.168.1.20:4713", "tcp:192.168.1.20:4713"},
        {"/tmp", "/tmp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pulse::ServerIdentity(c.address), c.identity) << c.address;
    }
}

}  // namespace
