// Renderers that check what they are given, one strictness at a time and all at once (as one
// popular brand of speaker does), on one private network with the real dialog (offscreen), control
// point, supervisor and stream server: each is listed, plays our stream when picked, every word of
// it in order, and stops when the user picks another.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QTest>

#include "multi_connection_renderer.h"
#include "program_side.h"
#include "ui/sonveller_dlg.h"

using namespace upnpnet_test;
using Strictness = MultiConnectionRenderer::Strictness;

namespace {

constexpr int kWaitMs = 40000;
constexpr std::size_t kSecondOfAudio = 128000;
const std::vector<std::string> kSinkTypes = {"audio/wav", "audio/x-wav", "audio/l16;rate=44100"};

struct Profile {
    std::string name;
    std::function<void(Strictness&)> strict;
    std::vector<int> faults;  // what it answers the program's SetAVTransportURIs with, in all
    std::unique_ptr<MultiConnectionRenderer> fake;
    std::string address;
    Strictness strictness;
};

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) {
        text += n + " ";
    }
    return text;
}

}  // namespace

class StrictRenderers : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_NETWORK(net);
        for (std::size_t i = 0; i < std::size(profiles); ++i) {
            Profile& p = profiles[i];
            p.address = "127.0.0." + std::to_string(20 + i);
            p.strict(p.strictness);
            p.fake = std::make_unique<MultiConnectionRenderer>(p.address, p.name, false, p.strictness);
            START_FAKE(*p.fake);
        }
        program = std::make_unique<ProgramSide>("");
        ASSERT_TRUE(program->m_ok) << "port 8989 taken or no control point";
        ASSERT_TRUE(program->StartDiscovery());
        dlg = std::make_unique<CSonvellerDlg>();
        dlg->m_pControlPoint = program->m_cp.get();
        dlg->SetAddressList({u"127.0.0.1"});
        ASSERT_TRUE(dlg->Create());
    }
    void TearDown() override {
        dlg.reset();
        program.reset();
        for (Profile& p : profiles) {
            p.fake.reset();
        }
    }

    // The dialog's text for `p`, once a refresh has listed it; empty otherwise.
    std::string EntryText(const Profile& p, int* index = nullptr) {
        for (int i = 0; i < dlg->m_comboTarget.GetCount(); ++i) {
            const std::string text = platform::Narrow(dlg->m_comboTarget.GetLBText(i));
            if (text.rfind(p.name + "(", 0) == 0) {
                if (index != nullptr) {
                    *index = i;
                }
                return text;
            }
        }
        return {};
    }

    Profile* Current() {
        for (Profile& p : profiles) {
            if (platform::Narrow(dlg->m_pCurrentRenderer->GetDisplayName()).rfind(p.name + "(", 0) == 0) {
                return &p;
            }
        }
        return nullptr;
    }

    // Picks `p` as the user does; `heardBefore` is how many actions it had heard until then.
    void Pick(Profile& p, std::size_t* heardBefore) {
        int entry = -1;
        ASSERT_FALSE(EntryText(p, &entry).empty());
        *heardBefore = p.fake->ActionNames().size();
        dlg->m_comboTarget.SetCurSel(entry);
        dlg->OnCbnSelchangeTarget();
        ASSERT_EQ(Current(), &p);
    }

    // Told our stream's URL and playing it: a second of it, every word in order, no chunk framing.
    // Only a session started by a Play heard after its first `heardBefore` actions counts: a renderer
    // picked again still holds what it played the last time until its new session starts.
    void ExpectPlaying(Profile& p, std::size_t heardBefore = 0) {
        SCOPED_TRACE(p.name);
        const auto playedSincePick = [&] {
            const std::vector<std::string> heard = p.fake->ActionNames();
            const bool played =
                std::find(heard.begin() + static_cast<std::ptrdiff_t>(std::min(heardBefore, heard.size())),
                          heard.end(), "Play") != heard.end();
            return played && p.fake->Playing() &&
                   p.fake->PlayedBody().size() >= kWavHeaderSize + kSecondOfAudio;
        };
        ASSERT_TRUE(QTest::qWaitFor(playedSincePick, kWaitMs))
            << "played " << p.fake->PlayedBody().size() << " bytes; actions: " << Joined(p.fake->ActionNames())
            << "; chunked bodies refused: " << p.fake->ChunkedRefused();
        EXPECT_EQ(p.fake->Uri(), "http://127.0.0.1:8989/as.wav");
        EXPECT_EQ(FirstBrokenWord(p.fake->PlayedBody()), std::string::npos) << "not our stream, or broken";
        EXPECT_EQ(p.fake->Faults(), p.faults);
        EXPECT_EQ(p.fake->ChunkedRefused(), 0);
        EXPECT_EQ(p.fake->StreamHeads() > 0, p.strictness.headFirst);
    }

    // Stopped playing, with Stop the last word it heard. Its stream connection ends as soon as the
    // admission moves, a moment before the Stop reaches it; so the two are waited for together.
    void ExpectStopped(Profile& p) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const std::vector<std::string> heard = p.fake->ActionNames();
                return !p.fake->Playing() && !heard.empty() && heard.back() == "Stop";
            },
            kWaitMs))
            << (p.fake->Playing() ? "still playing; " : "") << "heard: " << Joined(p.fake->ActionNames());
    }

    PrivateNetwork net;
    Profile profiles[7] = {
        {"HeadFirst", [](Strictness& s) { s.headFirst = true; }, {}, nullptr, {}, {}},
        {"TypeChecked", [](Strictness& s) { s.sinkTypes = kSinkTypes; }, {}, nullptr, {}, {}},
        {"NoChunks", [](Strictness& s) { s.refuseChunked = true; }, {}, nullptr, {}, {}},
        {"WantsMetadata", [](Strictness& s) { s.metadataRequired = true; }, {}, nullptr, {}, {}},
        // Refuses the first SetAVTransportURI's metadata; the empty form is kept from then on.
        {"RefusesMetadata", [](Strictness& s) { s.metadataRefused = true; }, {716}, nullptr, {}, {}},
        {"NoPage", [](Strictness& s) { s.noPresentationUrl = true; }, {}, nullptr, {}, {}},
        {"AllAtOnce",
         [](Strictness& s) {
             s.headFirst = true;
             s.sinkTypes = kSinkTypes;
             s.refuseChunked = true;
             s.metadataRequired = true;
             s.noPresentationUrl = true;
         },
         {}, nullptr, {}, {}},
    };
    std::unique_ptr<ProgramSide> program;
    std::unique_ptr<CSonvellerDlg> dlg;
};

TEST_F(StrictRenderers, EachIsListedPlaysTheStreamAndStopsOnStop) {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            dlg->OnTimer(1);
            for (const Profile& p : profiles) {
                if (EntryText(p).empty()) {
                    return false;
                }
            }
            // The first found is made current by the control point just after the search that
            // listed it; the dialog shows it at its next refresh.
            return dlg->m_pCurrentRenderer != nullptr;
        },
        kWaitMs))
        << "entries: " << dlg->m_comboTarget.GetCount() << ", current: " << (dlg->m_pCurrentRenderer != nullptr);
    // Without a presentation page: shown at the address it answered from and its description's port.
    for (const Profile& p : profiles) {
        const std::string shown = EntryText(p);
        if (p.strictness.noPresentationUrl) {
            EXPECT_EQ(shown.rfind(p.name + "(" + p.address + ":" + std::to_string(p.fake->Port()) + ")", 0), 0u)
                << shown;
        } else {
            EXPECT_EQ(shown, p.name + "(" + p.address + ":8080)");
        }
    }

    ASSERT_NE(dlg->m_pCurrentRenderer, nullptr);
    Profile* previous = Current();
    ASSERT_NE(previous, nullptr);
    ExpectPlaying(*previous);
    // Every other one in turn (the first one picked by the dialog comes again when its turn does),
    // then one played before.
    std::vector<Profile*> picks;
    for (Profile& p : profiles) {
        if (&p != (picks.empty() ? previous : picks.back())) {
            picks.push_back(&p);
        }
    }
    picks.push_back(&profiles[0] == picks.back() ? &profiles[1] : &profiles[0]);
    for (Profile* p : picks) {
        std::size_t heardBefore = 0;
        ASSERT_NO_FATAL_FAILURE(Pick(*p, &heardBefore));
        ExpectPlaying(*p, heardBefore);
        ExpectStopped(*previous);
        previous = p;
    }
    // None but the last one picked was started again behind the user's back.
    for (Profile& p : profiles) {
        if (&p != previous) {
            ExpectStopped(p);
        }
    }
}
