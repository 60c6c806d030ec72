// What a renderer takes is read once from its ConnectionManager (GetProtocolInfo's Sink) and decides
// the form of the stream it gets.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "fake_upnp.h"
#include "upnp/media_renderer.h"

using namespace fakeupnp;
using platform::WString;

namespace {

constexpr char16_t kConnectionManagerId[] = u"urn:upnp-org:serviceId:ConnectionManager";
constexpr StreamForm kWav48{StreamFormat::Wav, 48000};
constexpr StreamForm kFlac48{StreamFormat::Flac, 48000};

// A renderer whose device has a ConnectionManager answering GetProtocolInfo with `sink` (nullopt:
// no ConnectionManager at all), or failing with `result`.
struct SinkRenderer {
    std::shared_ptr<ActionJournal> journal = std::make_shared<ActionJournal>();
    std::shared_ptr<FakeDevice> device;
    std::shared_ptr<FakeService> manager;
    std::unique_ptr<CMediaRenderer> renderer;

    explicit SinkRenderer(std::optional<std::string> sink, platform::HRESULT result = platform::S_OK,
                          const std::string& label = "r") {
        device = MakeRendererDevice(label, u"Den", u"http://10.0.0.9:1400/", journal);
        if (sink.has_value()) {
            manager = std::make_shared<FakeService>(
                label, u"urn:schemas-upnp-org:service:ConnectionManager:1", journal);
            platform::VARIANT out;
            out.vt = platform::VT_ARRAY | platform::VT_VARIANT;
            out.parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, 2);
            platform::SafeArrayPutElement(out.parray.get(), 0, platform::MakeBSTR(u"http-get:*:audio/wav:*"));
            platform::SafeArrayPutElement(out.parray.get(), 1, platform::MakeBSTR(platform::Widen(*sink)));
            manager->SetOutArgs(u"GetProtocolInfo", out);
            manager->SetResult(u"GetProtocolInfo", result);
            device->m_services[kConnectionManagerId] = manager;
        }
        renderer = std::make_unique<CMediaRenderer>(device, u"http://10.0.0.9:1400/");
        EXPECT_TRUE(renderer->Open());
    }
    std::size_t Reads() {
        std::size_t n = 0;
        for (const ActionRecord& r : journal->All()) {
            n += r.action == u"GetProtocolInfo" ? 1 : 0;
        }
        return n;
    }
};

}  // namespace

// The Sink list (not the Source) decides; a device without a ConnectionManager, or one whose answer
// fails, gets the form asked. Whatever the outcome, the list is asked for once per renderer.
TEST(RendererSink, IsReadOnceAndDecidesTheForm) {
    struct Case {
        const char* name;
        std::optional<std::string> sink;
        platform::HRESULT result;
        std::optional<std::string> list;  // what SinkProtocolInfo gives
        StreamForm sent;
    };
    const Case cases[] = {
        {"no ConnectionManager", std::nullopt, platform::S_OK, std::nullopt, kWav48},
        {"takes WAV", "http-get:*:audio/x-wav:*", platform::S_OK, "http-get:*:audio/x-wav:*", kWav48},
        {"FLAC only", "http-get:*:audio/flac:*", platform::S_OK, "http-get:*:audio/flac:*", kFlac48},
        {"answer fails", "http-get:*:audio/flac:*", platform::UPNP_E_ACTION_REQUEST_FAILED, std::nullopt,
         kWav48},
        {"action unknown", "http-get:*:audio/flac:*", platform::UPNP_E_INVALID_ACTION, std::nullopt, kWav48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinkRenderer r(c.sink, c.result);
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.renderer->StreamFormFor(kWav48), c.sent);
        EXPECT_EQ(r.renderer->StreamFormFor(kWav48), c.sent);
        EXPECT_EQ(r.renderer->SinkProtocolInfo(), c.list);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.Reads(), c.sink.has_value() ? 1u : 0u);
    }
}

// A fallback is said once on stderr, naming the renderer, what it lacks and what it gets.
TEST(RendererSink, AFallbackIsOneLineOnStderr) {
    SinkRenderer r("http-get:*:audio/flac:*");
    testing::internal::CaptureStderr();
    r.renderer->StreamFormFor(kWav48);
    r.renderer->StreamFormFor(kWav48);
    r.renderer->StreamFormFor(kFlac48);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        said,
        "sonvelle: Den(10.0.0.9:1400) lists no WAV at 48000 Hz among the formats it takes: it gets FLAC\n");
}

// A search that finds the renderer again as a new object (it moved or was renamed) hands over what
// was read: the device is not asked again. One found at other endpoints is asked on its new ones.
TEST(RendererSink, WhatWasReadOutlivesAListReplacementAndMovesWithTheEndpoints) {
    SinkRenderer before("http-get:*:audio/flac:*");
    ASSERT_EQ(before.renderer->StreamFormFor(kWav48), kFlac48);
    testing::internal::CaptureStderr();
    SinkRenderer after("http-get:*:audio/wav:*", platform::S_OK, "after");
    after.renderer->TakeMetadataForm(*before.renderer);
    EXPECT_EQ(after.renderer->StreamFormFor(kWav48), kFlac48);
    EXPECT_EQ(after.Reads(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "already said";
    // A search that finds the very same object again (nothing moved) hands it over to itself.
    after.renderer->TakeMetadataForm(*after.renderer);
    EXPECT_EQ(after.renderer->StreamFormFor(kWav48), kFlac48);

    SinkRenderer unread(std::nullopt);
    SinkRenderer moved("http-get:*:audio/flac:*", platform::S_OK, "moved");
    unread.renderer->TakeEndpoints(*moved.renderer);
    testing::internal::CaptureStderr();
    EXPECT_EQ(unread.renderer->StreamFormFor(kWav48), kFlac48);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved.Reads(), 1u) << "asked through the endpoints it took";
}
