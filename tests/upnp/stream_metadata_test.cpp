// The metadata that goes with a stream URL says which form is sent there.
#include "upnp/stream_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives an empty string when there is no res element, so a caller's comparison fails instead of
// reading garbage.
std::string ProtocolInfoOf(const platform::WString& didl) {
    const std::string text = platform::Narrow(didl);
    const std::string open = "<res protocolInfo=\"";
    const std::size_t at = text.find(open);
    if (at == std::string::npos) {
        return {};
    }
    // substr takes a length, so the value's start is subtracted from the position of the closing
    // quote.
    return text.substr(at + open.size(), text.find('"', at + open.size()) - at - open.size());
}

}  // namespace

TEST(StreamMetadata, TheResSaysWhatTheUrlSends) {
    struct Case {
        const char16_t* url;
        const char* mime;
    };
    // The path's ending picks the type: as-44100.l16 gives L16 at 44100 despite the query and
    // fragment, and an ending that names no form falls back to WAV.
    const Case cases[] = {
        {u"http://10.0.0.2:8989/as.wav", "audio/wav"},
        {u"http://10.0.0.2:8989/as-48000.flac", "audio/flac"},
        {u"http://10.0.0.2:8989/as-44100.l16?x=1#y", "audio/L16;rate=44100;channels=2"},
        {u"http://10.0.0.2:8989/as-48000.wav", "audio/wav"},
        {u"http://10.0.0.2:8989/other", "audio/wav"},
        {u"http://10.0.0.2:8989", "audio/wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProtocolInfoOf(StreamMetadata(c.url)),
                  std::string("http-get:*:") + c.mime +
                      ":DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000")
            << platform::Narrow(c.url);
    }
    // This URL has no ending to go by, so FLAC can only come from the form passed in.
    const platform::WString flac = StreamMetadata(u"http://h/x", {StreamFormat::Flac, 32000});
    EXPECT_EQ(ProtocolInfoOf(flac).rfind("http-get:*:audio/flac:", 0), 0u);
    EXPECT_NE(platform::Narrow(flac).find(">http://h/x</res>"), std::string::npos);
    // XML 1.0 cannot carry U+0001 even escaped, so no metadata is expected at all.
    EXPECT_TRUE(StreamMetadata(u"http://h/\x01", {StreamFormat::L16, 48000}).empty());
}
