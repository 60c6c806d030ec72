// The stream's forms: every form has one path that names it, and what a renderer is told of it.
#include "http/stream_form.h"

#include <gtest/gtest.h>

namespace {

TEST(StreamForm, EachFormHasItsOwnPathAndThePathGivesTheFormBack) {
    struct Case {
        StreamForm form;
        const char* path;
        const char* mime;
    };
    // WAV at 32000 Hz is the one case here whose path leaves the rate out; FLAC at 32000 Hz still
    // spells it.
    const Case cases[] = {
        {{StreamFormat::Wav, 32000}, "/as.wav", "audio/wav"},
        {{StreamFormat::Wav, 48000}, "/as-48000.wav", "audio/wav"},
        {{StreamFormat::Flac, 44100}, "/as-44100.flac", "audio/flac"},
        {{StreamFormat::Flac, 32000}, "/as-32000.flac", "audio/flac"},
        {{StreamFormat::L16, 48000}, "/as-48000.l16", "audio/L16;rate=48000;channels=2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamPath(c.form), c.path);
        // An empty optional compares unequal to a form, so a path that is not recognised fails
        // here without being dereferenced.
        EXPECT_EQ(StreamFormOfPath(c.path), c.form) << c.path;
        EXPECT_EQ(StreamMimeType(c.form), c.mime);
        // A result of 0 from rfind at position 0 means "starts with"; whatever follows the OP
        // field is left open.
        EXPECT_EQ(StreamProtocolInfo(c.form).rfind(std::string("http-get:*:") + c.mime + ":DLNA.ORG_OP=00;", 0), 0u);
    }
    // "/as-32000.wav" is refused because that form already has "/as.wav", which keeps paths and
    // forms one to one; letter case and a trailing slash count too.
    for (const char* other : {"/as-32000.wav", "/as.flac", "/as-22050.wav", "/as.wav/", "/AS.WAV", ""}) {
        EXPECT_FALSE(StreamFormOfPath(other).has_value()) << other;
    }
}

TEST(StreamForm, FormatsAndRatesAreReadAsTheUserWritesThem) {
    EXPECT_EQ(ParseStreamFormat("FLAC"), StreamFormat::Flac);
    EXPECT_EQ(ParseStreamFormat("l16"), StreamFormat::L16);
    EXPECT_EQ(ParseStreamFormat("wav"), StreamFormat::Wav);
    EXPECT_FALSE(ParseStreamFormat("mp3").has_value());
    EXPECT_FALSE(ParseStreamFormat("").has_value());
    EXPECT_EQ(ParseStreamRate("44100"), 44100u);
    // The whole text has to match, so a trailing space fails; 96000 is a well-formed number but no
    // accepted rate.
    EXPECT_FALSE(ParseStreamRate("44100 ").has_value());
    EXPECT_FALSE(ParseStreamRate("96000").has_value());
}

}  // namespace
