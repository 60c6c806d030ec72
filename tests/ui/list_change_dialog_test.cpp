// The dialog with the real control point when a search changes the renderer list: the change is
// merged on another thread, as the discovery thread does, and the dialog takes it at once (well
// before its 5-s refresh timer fires) through the refresh it posts to itself. A dialog deleted or
// destroyed while such posts come in takes none of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "tests/ui/dialog_on_fake_network.h"
#include "ui/resource.h"

namespace {

using namespace fakeupnp;
using namespace dialog_test;

// Far below the dialog's 5-s refresh period, far above an event loop's delay on a loaded machine.
constexpr qint64 kTakenWithinMs = 2000;

}  // namespace

class ListChangeDialog : public DialogOnFakeNetwork {
protected:
    ListChangeDialog() {
        CreateDialog();
        QObject::connect(dlg->FindTimer(1), &QTimer::timeout, [this] { ++timerTicks; });
    }
    ~ListChangeDialog() override {
        dlg.reset();
        cp.StopStreaming();
    }

    RendererPtr Open(const std::shared_ptr<FakeDevice>& device, const platform::WString& url) {
        auto renderer = std::make_shared<CMediaRenderer>(device, url);
        EXPECT_TRUE(renderer->Open());
        return renderer;
    }
    // A search's result merged on another thread, as the discovery thread does.
    void MergeFromAnotherThread(RendererList list) {
        std::thread([&] { cp.MergeRendererList(std::move(list)); }).join();
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> entries;
        auto* combo = qobject_cast<QComboBox*>(dlg->GetDlgItem(IDC_COMBO_TARGET));
        for (int i = 0; i < combo->count(); ++i) {
            entries.push_back(combo->itemText(i).toStdString());
        }
        return entries;
    }

    std::shared_ptr<FakeDevice> deviceA = MakeRendererDevice("a", u"A", u"http://10.0.0.1:1/", journal);
    std::shared_ptr<FakeDevice> deviceB = MakeRendererDevice("b", u"B", u"http://10.0.0.2:2/", journal);
    RendererPtr a = Open(deviceA, u"http://10.0.0.1:1/");
    RendererPtr b = Open(deviceB, u"http://10.0.0.2:2/");
    int timerTicks = 0;
};

// Each search in turn is merged on another thread; the dialog shows its list and the renderer the
// control point made current without its refresh timer having fired. The last case is a renderer
// that missed a whole search (it was no longer current and heard Stop) and answers the next one: it
// is current and started again at once.
TEST_F(ListChangeDialog, ASearchThatChangesTheListIsShownAndPickedAtOnce) {
    struct Search {
        std::vector<RendererPtr*> found;
        std::vector<std::string> entries;
        RendererPtr* current;  // null: nothing current
    };
    RendererPtr aBack = Open(deviceA, u"http://10.0.0.1:1/");
    const std::vector<Search> searches = {
        {{&a, &b}, {"A(10.0.0.1:1)", "B(10.0.0.2:2)"}, &a},
        {{&b}, {"B(10.0.0.2:2)"}, &b},
        {{}, {"Searching device, please wait......"}, nullptr},
        {{&aBack}, {"A(10.0.0.1:1)"}, &aBack},
    };
    for (std::size_t i = 0; i < searches.size(); ++i) {
        SCOPED_TRACE("search " + std::to_string(i));
        const Search& search = searches[i];
        RendererList found;
        for (RendererPtr* renderer : search.found) {
            found.push_back(*renderer);
        }
        journal->Clear();
        QElapsedTimer sinceMerge;
        sinceMerge.start();
        MergeFromAnotherThread(std::move(found));
        EXPECT_TRUE(QTest::qWaitFor([&] { return Entries() == search.entries; }, kTakenWithinMs));
        const RendererPtr expected = search.current != nullptr ? *search.current : nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->m_pCurrentRenderer == expected; }, kTakenWithinMs));
        EXPECT_EQ(cp.SelectedRenderer(), expected);
        EXPECT_LT(sinceMerge.elapsed(), kTakenWithinMs);
        EXPECT_EQ(timerTicks, 0) << "the change waited for the refresh timer";
        if (expected != nullptr) {
            const std::string label = expected == b ? "b" : "a";
            EXPECT_TRUE(QTest::qWaitFor([&] { return Has(journal->Calls(), label + ":Play"); }, kTakenWithinMs))
                << "the pick is started at once";
        }
    }
    EXPECT_EQ(timerTicks, 0);
}

// Refreshes still queued when the dialog is destroyed (DestroyWindow, on exit) or deleted are
// dropped: the list stays as it was, and a deleted dialog is never touched (ASan).
TEST_F(ListChangeDialog, RefreshesPostedToADialogThatIsGoneAreDropped) {
    dlg->DestroyWindow();
    MergeFromAnotherThread({a, b});
    QTest::qWait(100);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Searching device, please wait......"});
    EXPECT_EQ(dlg->m_pCurrentRenderer, nullptr) << "the gone dialog took the change";
    EXPECT_EQ(cp.SelectedRenderer(), a) << "the control point drives the first found, dialog or not";

    MergeFromAnotherThread({b});
    dlg->PostMessage(WM_TIMER, 1, 0);
    dlg.reset();
    QTest::qWait(100);  // delivers whatever is still queued
}

// The discovery thread merges changed lists back to back while the UI thread deletes the dialog:
// the listener is gone before the dialog is, so no post reaches freed memory (ASan, TSan).
TEST_F(ListChangeDialog, DeletingTheDialogWhileSearchesChangeTheListIsSafe) {
    std::atomic<bool> stop{false};
    std::thread discovery([&] {
        for (int i = 0; !stop.load(); ++i) {
            cp.MergeRendererList(i % 2 == 0 ? RendererList{a, b} : RendererList{b});
        }
    });
    QTest::qWait(50);
    dlg.reset();
    QTest::qWait(50);
    stop = true;
    discovery.join();
    QTest::qWait(50);
}
