// A PC on two networks (wired and Wi-Fi, say) with a renderer on each and its default route on the
// second: the real dialog, control point, supervisor and stream server find both, and whichever the
// user picks in the dialog is sent the PC's address on its own network and plays the stream; the
// one switched away from is stopped and stays stopped. Switches both ways.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QTest>

#include "multi_connection_renderer.h"
#include "program_side.h"
#include "ui/sonveller_dlg.h"

using namespace upnpnet_test;

namespace {

constexpr int kWaitMs = 40000;  // a pick: settle, the server's restart and the start sequence
constexpr std::size_t kSecondOfAudio = 128000;

struct Renderer {
    std::string name;
    const TwoNetworkPc::Network& network;
    std::unique_ptr<MultiConnectionRenderer> fake;

    std::string StreamUrl() const { return "http://" + std::string(network.pcAddress) + ":8989/as.wav"; }
};

}  // namespace

class TwoNetworksDialog : public ::testing::Test {
protected:
    void SetUp() override {
        if (!net.Ok()) {
            GTEST_SKIP() << net.Error();
        }
        for (int i = 0; i < 2; ++i) {
            Renderer& r = renderers[i];
            ASSERT_TRUE(RunInNamespace(net.HostNamespace(i), [&] {
                // A plain renderer: one GET per Play, played until Stop.
                r.fake = std::make_unique<MultiConnectionRenderer>(r.network.hostAddress, r.name, false);
                std::string error;
                EXPECT_TRUE(r.fake->Start(&error)) << error;
            }));
            ASSERT_NE(r.fake, nullptr);
        }
        program =
            std::make_unique<ProgramSide>("", platform::Widen(TwoNetworkPc::kNetworks[1].pcAddress).c_str());
        ASSERT_TRUE(program->m_ok) << "port 8989 taken or no control point";
        ASSERT_TRUE(program->StartDiscovery());
        dlg = std::make_unique<CSonvellerDlg>();
        dlg->m_pControlPoint = program->m_cp.get();
        dlg->SetAddressList({platform::Widen(TwoNetworkPc::kNetworks[1].pcAddress),
                             platform::Widen(TwoNetworkPc::kNetworks[0].pcAddress)});
        ASSERT_TRUE(dlg->Create());
    }
    void TearDown() override {
        dlg.reset();
        program.reset();
        for (Renderer& r : renderers) {
            r.fake.reset();
        }
    }

    // The dialog's entry for `r`, once a refresh has listed it; -1 otherwise.
    int EntryOf(const Renderer& r) {
        for (int i = 0; i < dlg->m_comboTarget.GetCount(); ++i) {
            if (platform::Narrow(dlg->m_comboTarget.GetLBText(i)).rfind(r.name + "(", 0) == 0) {
                return i;
            }
        }
        return -1;
    }

    Renderer& Current() {
        const std::string name = platform::Narrow(dlg->m_pCurrentRenderer->GetDisplayName());
        return name.rfind(renderers[0].name + "(", 0) == 0 ? renderers[0] : renderers[1];
    }

    // `r` is told the stream URL on its own network and plays our stream from there: at least
    // two seconds of it, every word in order.
    void ExpectPlaying(Renderer& r) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(QTest::qWaitFor([&] { return r.fake->Playing(); }, kWaitMs))
            << "not started; actions: " << Joined(r.fake->ActionNames());
        EXPECT_EQ(r.fake->Uri(), r.StreamUrl()) << "not the PC's address on the renderer's network";
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return r.fake->PlayedBody().size() >= kWavHeaderSize + 2 * kSecondOfAudio; }, kWaitMs))
            << "played only " << r.fake->PlayedBody().size() << " bytes";
        EXPECT_EQ(FirstBrokenWord(r.fake->PlayedBody()), std::string::npos)
            << "not the PC's stream, or broken";
    }

    // `r` heard Stop after its last Play, its connection is closed, and it is sent nothing more.
    void ExpectStopped(Renderer& r) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !r.fake->Playing(); }, kWaitMs)) << "still playing";
        const std::vector<std::string> heard = r.fake->ActionNames();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back(), "Stop") << Joined(heard);
        QTest::qWait(3000);
        EXPECT_EQ(r.fake->ActionNames(), heard) << "sent more after the switch";
        EXPECT_FALSE(r.fake->Playing());
    }

    void Pick(Renderer& r) {
        const int entry = EntryOf(r);
        ASSERT_GE(entry, 0);
        dlg->m_comboTarget.SetCurSel(entry);
        dlg->OnCbnSelchangeTarget();
        ASSERT_NE(dlg->m_pCurrentRenderer, nullptr);
        EXPECT_EQ(&Current(), &r);
    }

    static std::string Joined(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& n : names) {
            text += n + " ";
        }
        return text;
    }

    TwoNetworkPc net;
    Renderer renderers[2] = {{"Den", TwoNetworkPc::kNetworks[0], nullptr},
                             {"Attic", TwoNetworkPc::kNetworks[1], nullptr}};
    std::unique_ptr<ProgramSide> program;
    std::unique_ptr<CSonvellerDlg> dlg;
};

TEST_F(TwoNetworksDialog, SwitchingBetweenNetworksPlaysOnEach) {
    // The discovery thread searches on both networks; each refresh shows what it found, and the
    // first refresh with a renderer makes it current.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            dlg->OnTimer(1);
            // The first found is made current by the control point just after the search that
            // listed it; the dialog shows it at its next refresh.
            return EntryOf(renderers[0]) >= 0 && EntryOf(renderers[1]) >= 0 && dlg->m_pCurrentRenderer != nullptr;
        },
        kWaitMs))
        << "both renderers are listed; searches heard: " << renderers[0].fake->Searches() << "/"
        << renderers[1].fake->Searches() << ", entries: " << dlg->m_comboTarget.GetCount() << " "
        << platform::Narrow(dlg->m_comboTarget.GetLBText(0));
    ASSERT_NE(dlg->m_pCurrentRenderer, nullptr);
    Renderer& first = Current();
    Renderer& second = &first == &renderers[0] ? renderers[1] : renderers[0];
    ExpectPlaying(first);

    Pick(second);
    ExpectPlaying(second);
    ExpectStopped(first);

    Pick(first);
    ExpectPlaying(first);
    ExpectStopped(second);
}
