// Which form of the stream a renderer gets for what its ConnectionManager says it takes.
#include "upnp/protocol_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

constexpr StreamForm kWav32{StreamFormat::Wav, 32000};
constexpr StreamForm kWav48{StreamFormat::Wav, 48000};
constexpr StreamForm kFlac48{StreamFormat::Flac, 48000};
constexpr StreamForm kL1644{StreamFormat::L16, 44100};
constexpr StreamForm kFlac44{StreamFormat::Flac, 44100};
constexpr StreamForm kWav44{StreamFormat::Wav, 44100};
constexpr StreamForm kL1648{StreamFormat::L16, 48000};

// Turns a form into text such as the format's name followed by "@48000", so that a failed
// comparison prints something readable and needs no equality operator on the type.
std::string Describe(const StreamForm& f) {
    return std::string(StreamFormatName(f.format)) + "@" + std::to_string(f.rate);
}

}  // namespace

// Renderer lists x asked form -> the form sent. Aliases and wildcards take; L16 only at its rate
// (or with none given) and in stereo (or with no channel count); a list without the asked form but
// with another gets that one (WAV first, then FLAC, then L16); no list, or one that takes nothing
// we make, gets the asked form.
TEST(ChooseStreamForm, EachListGetsAFormItTakes) {
    struct Case {
        const char* name;
        // No value stands for a renderer without a ConnectionManager, an empty string for one
        // whose list is empty. Neither says what the renderer takes, so both keep the asked form.
        std::optional<std::string> sink;
        StreamForm asked;
        StreamForm sent;
        // True in just those rows where the form sent differs from the one asked. A list with
        // nothing usable is not a fallback, because the asked form is then sent unchanged.
        bool fellBack;
    };
    // A fallback changes the format and keeps the asked rate: WAV at 32000 against a FLAC list
    // becomes FLAC at 32000. L16 with rate=44100 is no way out for a stream at 48000, so that row
    // stays with WAV. In the escaped row the comma after the backslash belongs to the MPEG entry,
    // and the FLAC entry after the newline still counts. Entries with fewer than four fields are
    // skipped even when they name audio/flac.
    const Case cases[] = {
        {"no ConnectionManager", std::nullopt, kFlac48, kFlac48, false},
        {"empty list", "", kWav32, kWav32, false},
        {"wav listed", "http-get:*:audio/wav:*", kWav32, kWav32, false},
        {"x-wav alias", "http-get:*:audio/x-wav:*", kWav32, kWav32, false},
        {"wave alias, upper case", "HTTP-GET:*:Audio/Wave:*", kWav48, kWav48, false},
        {"flac asked, x-flac listed", "http-get:*:audio/x-flac:*", kFlac48, kFlac48, false},
        {"gmediarender: x-flac and audio/*", "http-get:*:audio/x-flac:*,http-get:*:audio/*:*", kWav32, kWav32,
         false},
        {"star", "http-get:*:*:*", kL1644, kL1644, false},
        {"star slash star", "http-get:*:*/*:*", kFlac44, kFlac44, false},
        {"any protocol", "*:*:audio/flac:*", kFlac48, kFlac48, false},
        {"no wav, flac: flac",
         "http-get:*:audio/flac:*,http-get:*:audio/mpeg:*",
         kWav32,
         {StreamFormat::Flac, 32000},
         true},
        {"no wav, L16 at the rate: L16", "http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM",
         kWav48, kL1648, true},
        {"no wav, flac and L16: flac first", "http-get:*:audio/L16:*,http-get:*:audio/flac:*", kWav44,
         kFlac44, true},
        {"no wav, L16 at another rate only", "http-get:*:audio/L16;rate=44100;channels=2:*", kWav48, kWav48,
         false},
        {"L16 without a rate", "http-get:*:audio/L16:*", kL1648, kL1648, false},
        {"L16 with spaces and case", " http-get:*: audio/l16 ; Rate = 44100 ; CHANNELS=2 :*", kL1644, kL1644,
         false},
        {"L16 mono only", "http-get:*:audio/L16;rate=44100;channels=1:*", kL1644, kL1644, false},
        {"L16 mono only, wav too", "http-get:*:audio/L16;rate=44100;channels=1:*,http-get:*:audio/wav:*",
         kL1644, kWav44, true},
        {"flac asked, wav only", "http-get:*:audio/wav:*", kFlac48, kWav48, true},
        {"L16 asked, L16 at another rate and flac",
         "http-get:*:audio/L16;rate=44100:*,http-get:*:audio/flac:*", kL1648, kFlac48, true},
        {"only rtsp", "rtsp-rtp-udp:*:audio/wav:*", kFlac48, kFlac48, false},
        {"only mp3 and aac", "http-get:*:audio/mpeg:*,http-get:*:audio/mp4:*", kWav32, kWav32, false},
        {"escaped comma and newlines",
         "http-get:*:audio/mpeg:a\\,b,\n http-get:*:audio/flac:*\n",
         kWav32,
         {StreamFormat::Flac, 32000},
         true},
        {"malformed entries only", "audio/flac,http-get:audio/flac,,,", kWav32, kWav32, false},
        {"rate not a number", "http-get:*:audio/L16;rate=fast:*", kL1648, kL1648, false},
    };
    for (const Case& c : cases) {
        const StreamFormChoice choice = ChooseStreamForm(c.asked, c.sink);
        EXPECT_EQ(Describe(choice.form), Describe(c.sent)) << c.name;
        EXPECT_EQ(choice.fellBack, c.fellBack) << c.name;
    }
}

// The parser stops at a number of entries and at a number of bytes, and each limit is reached
// separately here.
TEST(ParseSinkProtocolInfo, ReadsOnlyWhatItsLimitsAllow) {
    std::string many;
    // Each entry takes 24 bytes. The count below can only be reached while kMaxSinkEntries of them
    // fit into kMaxSinkListBytes, which matters to anyone changing either constant.
    for (std::size_t i = 0; i < kMaxSinkEntries + 10; ++i) {
        many += "http-get:*:audio/mpeg:*,";
    }
    EXPECT_EQ(ParseSinkProtocolInfo(many).size(), kMaxSinkEntries);
    // The blanks use up all the bytes that are read, so the valid FLAC entry behind them must not
    // show up; the blanks themselves make no entry.
    const std::string late = std::string(kMaxSinkListBytes, ' ') + ",http-get:*:audio/flac:*";
    EXPECT_TRUE(ParseSinkProtocolInfo(late).empty()) << "beyond the bytes read";

    // The last field contains a colon of its own. Splitting must leave it there, since a fifth
    // field would spoil the entry.
    const auto entries =
        ParseSinkProtocolInfo("http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM:x");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].protocol, "http-get");
    // The type comes back in lower case and without its parameters, so "audio/L16;rate=44100" can
    // be compared as "audio/l16".
    EXPECT_EQ(entries[0].mimeType, "audio/l16");
    // Parameters keep the order of the list, and their values stay text; the rate is not converted
    // here.
    EXPECT_EQ(entries[0].parameters,
              (std::vector<std::pair<std::string, std::string>>{{"rate", "44100"}, {"channels", "2"}}));
}
