// The main dialog against a recording control point and renderers on fake devices, offscreen.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "http/allowed_client.h"
#include "platform/fake_clock.h"
#include "tests/ui/fake_renderers.h"
#include "ui/about_dlg.h"
#include "ui/resource.h"
#include "ui/sonveller_dlg.h"
#include "ui/tray.h"

namespace {

using platform::WString;
using uitest::Allowed;
using uitest::CallLog;
using uitest::MakeRenderer;
using uitest::RecordingControlPoint;
using Calls = std::vector<std::string>;

// The single Target entry while no renderer is listed and no chosen room is waited for. It is
// compared whole, so the dots count too.
const std::string kSearching = "Searching device, please wait......";

// Tests mostly drive the dialog by calling its handlers directly and then compare two things: what
// the Qt widgets show, and the ordered entries in `log`, which the control point and the renderers
// share. googletest builds a new fixture for each test, so just the global g_strAllowedClient
// could carry over from one to the next.
class DialogTest : public ::testing::Test {
protected:
    // The global allowed client is emptied here and again in the destructor, so neither an earlier
    // test nor a later one sees a value left by this one. The dialog gets a plain pointer to `cp`,
    // which therefore has to outlive it.
    DialogTest() {
        g_strAllowedClient.Set(WString());
        dlg.m_pControlPoint = &cp;
    }
    ~DialogTest() override { g_strAllowedClient.Set(WString()); }

    // The addresses go in before Create, which builds the Local IP list from them. Clearing the
    // log last means that a test's expected calls begin after the window is built.
    void Open(std::vector<WString> addresses = {u"192.168.1.10"}) {
        dlg.SetAddressList(std::move(addresses));
        ASSERT_TRUE(dlg.Create());
        log->Clear();
    }
    // The name also decides the identity the tests look for: "B" is found as uuid:B. A second
    // Renderer("B", ...) with another port or volume is therefore the same room under a new
    // reference.
    RendererPtr Renderer(const std::string& name, const std::string& hostPort, std::uint32_t volume = 0,
                         bool failGetVolume = false) {
        return MakeRenderer({name, hostPort, volume, failGetVolume, {}}, log);
    }
    // The volume is read on a helper thread and shown once its answer reaches the UI thread.
    void WaitForVolumeRead() {
        // qWaitFor runs the event loop while it waits, which is what lets the helper thread's
        // answer be delivered. It returns at once when no read is pending, so helpers can call it
        // after steps that may not start one; after 10 s the test fails.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.m_volumeReadFor == nullptr; }, 10000));
    }
    // Publishes a list and calls the handler of timer 1 by hand, so a test need not wait for the 5
    // s interval. On return the volume read that the refresh may have started is finished and
    // logged.
    void Refresh(RendererList list) {
        cp.Publish(std::move(list));
        dlg.OnTimer(1);
        WaitForVolumeRead();
    }
    // The selection is set first because the handler takes no argument and has to read the pick
    // from the combo box. An index of -1 stands for no selection.
    void PickTarget(int index) {
        dlg.m_comboTarget.SetCurSel(index);
        dlg.OnCbnSelchangeTarget();
        WaitForVolumeRead();
    }

    // Reaches the Qt widget behind the dialog's control wrapper, so that checks see what the user
    // would see. The cast gives null if the id belongs to another kind of control.
    QComboBox* Combo(int id) const { return qobject_cast<QComboBox*>(dlg.GetDlgItem(id)); }
    QSlider* Slider() const { return qobject_cast<QSlider*>(dlg.GetDlgItem(IDC_SLIDER_VOLUME)); }
    std::string Label() const { return platform::Narrow(dlg.GetDlgItemText(IDC_STATIC_VOLUME)); }
    std::vector<std::string> Entries(int id) const {
        std::vector<std::string> entries;
        for (int i = 0; i < Combo(id)->count(); ++i) {
            entries.push_back(Combo(id)->itemText(i).toStdString());
        }
        return entries;
    }
    std::string Selected(int id) const { return Combo(id)->currentText().toStdString(); }
    std::string AllowedClient() const { return platform::Narrow(g_strAllowedClient.Get()); }
    // The pointer is copied while the control point's lock is held, so the caller can compare it
    // after the lock is released.
    RendererPtr ControlPointSelection() {
        platform::CriticalSectionLock lock(cp.m_lock);
        return cp.m_pSelected;
    }
    // The Target list opened, and a click on an entry's box or beside it, as a user's mouse does.
    QAbstractItemView* OpenTargetList() {
        // Waits until the popup is exposed, because the click positions computed afterwards need a
        // list that is laid out on screen. It may also be called while the list is still open, as
        // happens after ClickBox.
        Combo(IDC_COMBO_TARGET)->showPopup();
        QAbstractItemView* view = Combo(IDC_COMBO_TARGET)->view();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        return view;
    }
    bool TargetListOpen() const { return Combo(IDC_COMBO_TARGET)->view()->isVisible(); }
    // Clicks the centre of the entry's check box, in viewport coordinates, and expects the list to
    // stay open. An entry without a box gives an empty rectangle and stops the helper before it
    // clicks. The final wait matters when the box belongs to the focused room, since the focus
    // then moves and another volume is read.
    void ClickBox(int index) {
        QAbstractItemView* view = OpenTargetList();
        const QRect box = dlg.m_pTargetChecks->CheckRect(index);
        ASSERT_FALSE(box.isEmpty()) << "entry " << index << " has no box";
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box.center());
        EXPECT_TRUE(TargetListOpen()) << "a box closed the list";
        WaitForVolumeRead();
    }
    void ClickRow(int index) {
        QAbstractItemView* view = OpenTargetList();
        const QRect row = view->visualRect(view->model()->index(index, 0));
        // Four pixels in from the right edge lands on the row but clear of its check box, which
        // would toggle the room instead of picking it.
        const QPoint beside(row.right() - 4, row.center().y());
        // The list ignores a release that comes within a double-click time of its opening.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        QTest::mouseMove(view->viewport(), beside);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, beside);
        EXPECT_FALSE(TargetListOpen()) << "a click on a row leaves the list open";
        WaitForVolumeRead();
    }
    // One value per entry in list order. Rooms that are waited for have entries too and count as
    // checked.
    std::vector<bool> Boxes() const {
        std::vector<bool> boxes;
        for (int i = 0; i < Combo(IDC_COMBO_TARGET)->count(); ++i) {
            boxes.push_back(dlg.m_pTargetChecks->IsChecked(i));
        }
        return boxes;
    }
    // The identities of chosen rooms that are also listed now. A room being waited for is missing
    // here although IsChosen still reports it.
    std::vector<WString> Current() const { return cp.m_selection.Current(); }

    // Makes A (volume 40) current through a first refresh of A and B.
    void StartWithAandB() {
        // Needs Open first. The log is cleared afterwards to drop the A:GetVolume of this first
        // refresh, so the tests that follow start from an empty log.
        Refresh({A, B});
        log->Clear();
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The clock is in place before anything below it is built, `log` exists before the
    // control point and renderers that write to it, and `dlg` goes before the `cp` it points to.
    platform::FakeClock clock;
    platform::ScopedClock scopedClock{clock};
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    RecordingControlPoint cp{log};
    CSonvellerDlg dlg;
    // The three volumes differ, so a slider or label value tells which renderer was read: 40 is A,
    // 55 is B and 70 is C.
    RendererPtr A = Renderer("A", "10.0.0.1:80", 40);
    RendererPtr B = Renderer("B", "10.0.0.2:1400", 55);
    RendererPtr C = Renderer("C", "10.0.0.3:49152", 70);
};

// Runs `start` (which blocks in a modal loop) and, once that loop runs, `inside`. A watchdog ends
// every modal loop after 20 s so that a fault fails the test instead of hanging it.
void WhileModal(const std::function<void()>& start, const std::function<void()>& inside) {
    // The zero-delay timer cannot fire until an event loop runs, so `inside` is queued before
    // `start` and executes within the modal loop that `start` opens. If `start` returns without
    // running a loop, `ran` stays false and the test fails.
    bool ran = false;
    QTimer::singleShot(0, [&] {
        ran = true;
        inside();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // An open popup menu is closed first, because it runs a loop of its own on top of a dialog's.
    // Then the open dialogs are ended with -2, a result that no test here expects, so a forced end
    // cannot pass for a normal one.
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        ADD_FAILURE() << "modal loop did not end";
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = dynamic_cast<CDialogEx*>(w)) {
                d->EndDialog(-2);
            }
        }
    });
    // Longer than the 10 s limit of WaitForVolumeRead, so a slow volume read is reported by that
    // wait first.
    watchdog.start(20000);
    start();
    EXPECT_TRUE(ran);
}

// Finds the first visible top-level window of type T, or null. Visibility is part of the test
// because a closed dialog object may still exist. dynamic_cast works for classes that do not
// declare Q_OBJECT, which qobject_cast would require.
template <typename T>
T* TopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found = dynamic_cast<T*>(w); found != nullptr && found->isVisible()) {
            return found;
        }
    }
    return nullptr;
}

// --- The window and its start state ---

TEST_F(DialogTest, ControlsAreBuiltInTemplateOrderWithTheirTextsAndStates) {
    Open();
    struct Expected {
        int id;
        const char* kind;
        std::string text;
        bool visible;
        bool enabled;
    };
    // Listed in creation order, which is also the order of dlg.children(). Visible and enabled are
    // separate: the Local IP label and list are hidden but enabled, while the slider is shown but
    // disabled. The id -1 occurs twice, so it identifies no single control.
    const std::vector<Expected> expected{
        {1000, "QCheckBox", "Enable Sonvelle Streamming", false, false},
        {-1, "QGroupBox", "", true, true},
        {1004, "QLabel", "Target: ", true, true},
        {1001, "QComboBox", kSearching, true, true},
        {1003, "QLabel", "Local IP:", false, true},
        {1002, "QComboBox", "192.168.1.10", false, true},
        {1006, "QSlider", "", true, false},
        {1007, "QLabel", "0", true, true},
        {-1, "QLabel", "Volume:", true, true},
    };
    // A child of a window that is not shown reports itself as not visible, so the window has to be
    // shown before visibility is compared.
    dlg.show();
    std::vector<QWidget*> controls;
    for (QObject* child : dlg.children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Keeps the controls that come from the template. Other child objects of the dialog lack a
        // controlId and would shift the indexes.
        if (w != nullptr && w->property("controlId").isValid()) {
            controls.push_back(w);
        }
    }
    ASSERT_EQ(controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QWidget* w = controls[i];
        const Expected& e = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(w->property("controlId").toInt(), e.id);
        if (e.id != -1) {
            EXPECT_EQ(w->objectName().toInt(), e.id);
        }
        // `inherits` also accepts a subclass, so a control may be a class derived from the named
        // Qt widget.
        EXPECT_TRUE(w->inherits(e.kind)) << w->metaObject()->className();
        // Stays empty for a widget with no text of its own, such as the slider, and that matches
        // the empty text in its row.
        std::string text;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text().toStdString();
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            text = button->text().toStdString();
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            text = combo->currentText().toStdString();
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            text = group->title().toStdString();
        }
        EXPECT_EQ(text, e.text);
        EXPECT_EQ(w->isVisible(), e.visible);
        EXPECT_EQ(w->isEnabled(), e.enabled);
    }
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Sonvelle");
    EXPECT_TRUE(dlg.m_checkEnable.GetCheck() == BST_CHECKED);
    // Geometry keeps the template's proportions: the list right of its label, the slider below it.
    EXPECT_LT(controls[2]->geometry().right(), controls[3]->geometry().left());
    EXPECT_GT(controls[6]->geometry().top(), controls[3]->geometry().top());
    EXPECT_GT(dlg.width(), 3 * dlg.height());
}

TEST_F(DialogTest, StartStateIsSearchingWithTheSliderOffAndTheRefreshTimerRunning) {
    Open();
    EXPECT_EQ(Entries(IDC_COMBO_TARGET), std::vector<std::string>{kSearching});
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), kSearching);
    // The null item data is what marks this entry as a message and not a renderer.
    EXPECT_EQ(dlg.m_comboTarget.GetItemDataPtr(0), nullptr);
    EXPECT_FALSE(Slider()->isEnabled());
    EXPECT_EQ(Slider()->value(), 0);
    EXPECT_EQ(Slider()->minimum(), 0);
    EXPECT_EQ(Slider()->maximum(), 100);
    EXPECT_EQ(Label(), "0");
    QTimer* timer = dlg.FindTimer(1);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 5000);
    EXPECT_EQ(dlg.m_pCurrentRenderer, nullptr);
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(DialogTest, LocalIpListHoldsTheAddressesSortedOrNoNetwork) {
    struct Case {
        std::vector<WString> addresses;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {{}, {"No network found."}},
        {{u"192.168.1.10"}, {"192.168.1.10"}},
        {{u"192.168.1.10", u"10.0.0.5", u"172.16.4.2"}, {"10.0.0.5", "172.16.4.2", "192.168.1.10"}},
    };
    for (const auto& c : cases) {
        // Each case needs a dialog of its own, because the addresses are given before Create. The
        // fixture's `dlg` is not created in this test.
        CSonvellerDlg d;
        d.m_pControlPoint = &cp;
        d.SetAddressList(c.addresses);
        ASSERT_TRUE(d.Create());
        auto* combo = qobject_cast<QComboBox*>(d.GetDlgItem(IDC_COMBO_LOCALIP));
        std::vector<std::string> entries;
        for (int i = 0; i < combo->count(); ++i) {
            entries.push_back(combo->itemText(i).toStdString());
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(combo->currentIndex(), 0);
    }
}

// --- The refresh ---

// The control point makes the first renderer found current; the refresh shows it as such and reads
// its volume, and changes nothing in the control point.
TEST_F(DialogTest, FirstRefreshShowsTheFirstRendererCurrentAndItsVolume) {
    Open();
    Refresh({A, B});
    // An entry reads as the name followed directly by host and port in brackets. Its item data is
    // the renderer itself, so an index leads straight to the object, as index 1 does to B below.
    EXPECT_EQ(Entries(IDC_COMBO_TARGET), (std::vector<std::string>{"A(10.0.0.1:80)", "B(10.0.0.2:1400)"}));
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "A(10.0.0.1:80)");
    EXPECT_EQ(dlg.m_pCurrentRenderer, A);
    EXPECT_EQ(dlg.m_comboTarget.GetItemDataPtr(1), B);
    EXPECT_EQ(log->calls, (Calls{"A:GetVolume"}));
    EXPECT_TRUE(Slider()->isEnabled());
    EXPECT_EQ(Slider()->value(), 40);
    EXPECT_EQ(Label(), "40");
    EXPECT_EQ(AllowedClient(), "") << "admission is the control point's";
}

TEST_F(DialogTest, RefreshWithoutAChangeDoesNothing) {
    Open();
    StartWithAandB();
    // Nothing new is published, so both ticks meet the list already shown. Without this rule every
    // 5 s tick would read the volume again.
    dlg.OnTimer(1);
    dlg.OnTimer(1);
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "A(10.0.0.1:80)");
}

TEST_F(DialogTest, ChangeThatStillListsTheCurrentRendererKeepsItWithoutRestart) {
    Open();
    StartWithAandB();
    PickTarget(1);
    log->Clear();
    const RendererPtr newA = Renderer("A", "10.0.0.1:80", 11);
    const RendererPtr newB = Renderer("B", "10.0.0.2:1400", 12);
    // B moves from index 1 to index 2 and arrives as a new object whose device would answer 12.
    // The selection follows the identity and not the index, the reference is replaced, and the
    // slider still at 55 shows that no new read took place.
    Refresh({C, newA, newB});
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "B(10.0.0.2:1400)");
    EXPECT_EQ(dlg.m_pCurrentRenderer, newB) << "the new reference";
    EXPECT_TRUE(log->calls.empty()) << "no restart, no volume read";
    EXPECT_EQ(Slider()->value(), 55);
}

// With nothing picked, the first renderer found is current while it is listed; when it goes, the
// control point makes the first one then current, and the dialog shows it with its own volume.
TEST_F(DialogTest, ChangeThatLosesTheFirstFoundRendererShowsTheNextFirst) {
    Open();
    StartWithAandB();
    // A goes without the user having picked it, so it is not kept as a waiting entry and B takes
    // its place. The slider moves from A's 40 to B's 55.
    Refresh({B, C});
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "B(10.0.0.2:1400)");
    EXPECT_EQ(dlg.m_pCurrentRenderer, B);
    EXPECT_EQ(log->calls, (Calls{"B:GetVolume"})) << "each renderer has its own volume";
    EXPECT_EQ(Slider()->value(), 55);
}

// A picked renderer that is not listed (it missed a search, or restarts) stays chosen: the dialog
// shows it checked and waited for, and picks none in its place; when it is back it is current again.
TEST_F(DialogTest, ChangeThatLosesThePickedRendererPicksNoOtherAndWaitsForIt) {
    Open();
    StartWithAandB();
    PickTarget(1);
    log->Clear();
    // B was picked by the user, so it keeps an entry after the listed renderers, with no address
    // because none is known for it now. The slider is off and the label at 0 since there is no
    // device to set.
    Refresh({A, C});
    EXPECT_EQ(Entries(IDC_COMBO_TARGET),
              (std::vector<std::string>{"A(10.0.0.1:80)", "C(10.0.0.3:49152)", "B (waiting)"}));
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "B (waiting)");
    EXPECT_EQ(dlg.m_pCurrentRenderer, nullptr);
    EXPECT_EQ(ControlPointSelection(), nullptr);
    EXPECT_TRUE(log->calls.empty()) << "no Stop, no pick of another renderer";
    EXPECT_FALSE(Slider()->isEnabled());
    EXPECT_EQ(Label(), "0");

    // The same identity returns on port 1401 instead of 1400 and is still recognised as the chosen
    // room. Its volume is read again because the slider had been reset while it was away.
    const RendererPtr backB = Renderer("B", "10.0.0.2:1401", 55);
    Refresh({A, C, backB});
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "B(10.0.0.2:1401)");
    EXPECT_EQ(dlg.m_pCurrentRenderer, backB);
    EXPECT_EQ(log->calls, (Calls{"B:GetVolume"}));
}

TEST_F(DialogTest, ChangeToAnEmptyListClearsTheCurrentRendererWithoutStop) {
    Open();
    StartWithAandB();
    // Makes sure there was a selection to lose, so that the null found after the refresh really
    // comes from the empty list.
    ASSERT_NE(ControlPointSelection(), nullptr);
    // The user picked nothing here, so A is not waited for and the searching message returns. A
    // picked room would have kept a waiting entry instead.
    Refresh({});
    EXPECT_EQ(Entries(IDC_COMBO_TARGET), std::vector<std::string>{kSearching});
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), kSearching);
    EXPECT_EQ(dlg.m_pCurrentRenderer, nullptr);
    EXPECT_EQ(ControlPointSelection(), nullptr);
    EXPECT_TRUE(log->calls.empty()) << "no Stop, no supervisor change";
    EXPECT_FALSE(Slider()->isEnabled());
    EXPECT_EQ(Slider()->value(), 0);
    EXPECT_EQ(Label(), "0");

    Refresh({C});
    EXPECT_EQ(dlg.m_pCurrentRenderer, C);
    EXPECT_EQ(log->calls, (Calls{"C:GetVolume"})) << "the slider was disabled, so the volume is read";
    EXPECT_EQ(Label(), "70");
}

// --- User picks ---

TEST_F(DialogTest, PickingTheCurrentRendererOrTheSearchingEntryDoesNothing) {
    Open();
    PickTarget(0);  // the searching entry
    EXPECT_TRUE(log->calls.empty());
    StartWithAandB();
    PickTarget(0);  // A, already current
    EXPECT_TRUE(log->calls.empty());
    // With no selection there is no entry to take a renderer from, and the handler must leave the
    // control point alone.
    PickTarget(-1);
    EXPECT_TRUE(log->calls.empty());
}

// The pick goes to the control point, which makes the picked renderer the one current renderer;
// nothing waits.
TEST_F(DialogTest, PickingARendererStartsStreamingOnItWithoutWaiting) {
    Open();
    Refresh({A, B, C});
    log->Clear();
    PickTarget(2);
    // An ASSERT, because the next check indexes the first two ticks and needs those calls to
    // exist. The order counts as well: the renderer is selected before the supervisor starts, and
    // the volume is read last.
    ASSERT_EQ(log->calls,
              (Calls{"SelectRenderer C(10.0.0.3:49152)", Allowed("StartSupervisor", ""), "C:GetVolume"}));
    EXPECT_EQ(log->ticks[1], log->ticks[0]) << "no pause between the pick and the supervisor";
    EXPECT_EQ(dlg.m_pCurrentRenderer, C);
    EXPECT_EQ(ControlPointSelection(), C);
    EXPECT_TRUE(Slider()->isEnabled());
    EXPECT_EQ(Slider()->value(), 70);
    EXPECT_EQ(Label(), "70");
}

TEST_F(DialogTest, PickingARendererThatLeftTheListLeavesNoCurrentRenderer) {
    Open();
    Refresh({A, B});
    cp.Drop(B);  // B left; the dialog has not refreshed yet
    log->Clear();
    // The dialog still holds B at index 1 and passes the pick on. Since the control point then has
    // no current renderer, no volume is read and the slider is switched off.
    PickTarget(1);
    EXPECT_EQ(log->calls, (Calls{"SelectRenderer B(10.0.0.2:1400)", Allowed("StartSupervisor", "")}));
    EXPECT_EQ(dlg.m_pCurrentRenderer, nullptr);
    EXPECT_FALSE(Slider()->isEnabled());
    EXPECT_EQ(Label(), "0");
}

TEST_F(DialogTest, VolumeThatCannotBeReadShowsZero) {
    Open();
    // The device holds 66 but its read fails, so 66 must not appear. The slider stays enabled
    // because the renderer is current and can still be given a volume.
    Refresh({Renderer("Mute", "10.0.0.9:80", 66, true)});
    EXPECT_TRUE(Slider()->isEnabled());
    EXPECT_EQ(Slider()->value(), 0);
    EXPECT_EQ(Label(), "0");
}

TEST_F(DialogTest, KeyboardPickInTheTargetListReachesTheHandler) {
    Open();
    StartWithAandB();
    Combo(IDC_COMBO_TARGET)->setFocus();
    // Down moves from A to B inside the real widget. This checks that the combo box is connected
    // to the handler, which PickTarget bypasses by calling it directly.
    QTest::keyClick(Combo(IDC_COMBO_TARGET), Qt::Key_Down);
    WaitForVolumeRead();
    EXPECT_EQ(dlg.m_pCurrentRenderer, B);
    EXPECT_EQ(log->calls.front(), "SelectRenderer B(10.0.0.2:1400)");
}

// --- Several rooms: the entries' check boxes ---

// A box adds or takes off a room and leaves the list open and the focus where it is; a click on the
// row of one of several rooms focuses it (its volume), and on the row of a renderer not chosen
// chooses that one alone, as a single choice does. Each choice is handed to the saver.
TEST_F(DialogTest, BoxesAddAndTakeOffRoomsAndARowClickFocusesOrChoosesOneAlone) {
    std::vector<std::vector<CRendererSelection::Remembered>> saved;
    // Collects each choice handed over for saving, so the checks below can count the saves as well
    // as look at the latest one.
    cp.m_selection.SetSaver([&](const auto& choice) { saved.push_back(choice); });
    Open();
    Refresh({A, B, C});
    log->Clear();
    // The first renderer found has its box checked although nobody picked it, so adding B below
    // gives two rooms and not one.
    EXPECT_EQ(Boxes(), (std::vector<bool>{true, false, false}));

    ClickBox(1);
    EXPECT_EQ(Current(), (std::vector<WString>{u"uuid:A", u"uuid:B"}));
    EXPECT_EQ(Boxes(), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "A(10.0.0.1:80)") << "the focus stays";
    EXPECT_TRUE(log->calls.empty()) << "no pick, no volume read";
    QAbstractItemView* view = OpenTargetList();
    // The keyboard route to the same toggle: C's row is made the current one, and Space switches
    // its box as a click on it would.
    view->setCurrentIndex(view->model()->index(2, 0));
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(Current(), (std::vector<WString>{u"uuid:A", u"uuid:B", u"uuid:C"}));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved.back().size(), 3u);

    // B is already chosen, so the click moves just the focus. The log holds B's volume read but no
    // SelectRenderer, and all three rooms remain current.
    ClickRow(1);
    EXPECT_EQ(Current().size(), 3u) << "a chosen room's row only focuses it";
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "B(10.0.0.2:1400)");
    EXPECT_EQ(dlg.m_pCurrentRenderer, B);
    EXPECT_EQ(log->calls, (Calls{"B:GetVolume"}));
    EXPECT_EQ(Label(), "55");
    Slider()->setValue(20);
    dlg.OnHScroll(TB_ENDTRACK, 0, Slider());
    EXPECT_EQ(log->calls.back(), "B:SetVolume 20") << "the volume goes to the focused room";

    // Taking off the focused room moves the focus to the first current one.
    log->Clear();
    // B has the focus and is now taken off, leaving A and C. The focus passes to A, and so its
    // volume is read.
    ClickBox(1);
    EXPECT_EQ(Current(), (std::vector<WString>{u"uuid:A", u"uuid:C"}));
    EXPECT_EQ(dlg.m_pCurrentRenderer, A);
    EXPECT_EQ(log->calls, (Calls{"A:GetVolume"}));

    log->Clear();
    // The same click as before with the opposite effect, because B is no longer chosen: it is
    // selected alone, A and C lose their boxes, and the saver receives a single room.
    ClickRow(1);
    EXPECT_EQ(log->calls,
              (Calls{"SelectRenderer B(10.0.0.2:1400)", Allowed("StartSupervisor", ""), "B:GetVolume"}));
    EXPECT_EQ(Current(), (std::vector<WString>{u"uuid:B"}));
    EXPECT_EQ(Boxes(), (std::vector<bool>{false, true, false}));
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(saved.back().size(), 1u);
    EXPECT_EQ(saved.back()[0].identity, u"uuid:B");
}

// A room chosen with others that misses a search stays in the list, checked, greyed and waited
// for, while the others play on; its box takes it off.
TEST_F(DialogTest, ARoomWaitedForStaysCheckedAndGreyedUntilItsBoxTakesItOff) {
    Open();
    Refresh({A, B});
    ClickBox(1);
    // B misses this search while A is still listed. A keeps the focus, so the selected text does
    // not change as B turns into a waiting entry.
    Refresh({A});
    EXPECT_EQ(Entries(IDC_COMBO_TARGET), (std::vector<std::string>{"A(10.0.0.1:80)", "B (waiting)"}));
    EXPECT_EQ(Boxes(), (std::vector<bool>{true, true}));
    // The expected grey is taken from the widget's own palette for disabled text, so the check
    // holds under whatever style the test runs with.
    EXPECT_EQ(Combo(IDC_COMBO_TARGET)->itemData(1, Qt::ForegroundRole).value<QBrush>().color(),
              Combo(IDC_COMBO_TARGET)->palette().color(QPalette::Disabled, QPalette::Text));
    EXPECT_EQ(Selected(IDC_COMBO_TARGET), "A(10.0.0.1:80)");
    EXPECT_EQ(Current(), (std::vector<WString>{u"uuid:A"}));
    EXPECT_TRUE(cp.m_selection.IsChosen(u"uuid:B"));

    // B was in the list just because it was chosen, so clearing its box removes the entry
    // altogether.
    ClickBox(1);
    EXPECT_EQ(Entries(IDC_COMBO_TARGET), (std::vector<std::string>{"A(10.0.0.1:80)"}));
    EXPECT_FALSE(cp.m_selection.IsChosen(u"uuid:B"));
    EXPECT_EQ(Current(), (std::vector<WString>{u"uuid:A"}));
}

// --- Local IP and the streaming check box ---

TEST_F(DialogTest, LocalIpPickRestartsStreamingOnlyWhenTheAddressChanges) {
    Open({u"192.168.1.10", u"10.0.0.5"});
    dlg.m_comboLocalIP.SetCurSel(0);
    dlg.OnCbnSelchangeLocalIP();
    dlg.OnCbnSelchangeLocalIP();
    dlg.m_comboLocalIP.SetCurSel(1);
    dlg.OnCbnSelchangeLocalIP();
    EXPECT_EQ(log->calls,
              (Calls{"SetLocalAddress 10.0.0.5", Allowed("StopStreaming", ""), Allowed("StartSupervisor", ""),
                     "SetLocalAddress 10.0.0.5", "SetLocalAddress 192.168.1.10", Allowed("StopStreaming", ""),
                     Allowed("StartSupervisor", "")}));
}

TEST_F(DialogTest, StreamingCheckBoxStopsAndStartsAndSwitchesTheLists) {
    Open();
    const int ids[] = {IDC_STATIC_LOCALIP, IDC_STATIC_TARGET, IDC_COMBO_LOCALIP, IDC_COMBO_TARGET};
    // Setting the check mark from code does not run the click handler, so the test calls it. The
    // handler reads the new state from the box: unchecked stops streaming, checked starts the
    // supervisor.
    dlg.m_checkEnable.SetCheck(BST_UNCHECKED);
    dlg.OnBnClickedEnable();
    for (int id : ids) {
        EXPECT_FALSE(dlg.GetDlgItem(id)->isEnabled()) << id;
    }
    dlg.m_checkEnable.SetCheck(BST_CHECKED);
    dlg.OnBnClickedEnable();
    for (int id : ids) {
        EXPECT_TRUE(dlg.GetDlgItem(id)->isEnabled()) << id;
    }
    EXPECT_EQ(log->calls, (Calls{Allowed("StopStreaming", ""), Allowed("StartSupervisor", "")}));
}

// --- Volume slider ---

TEST_F(DialogTest, ThumbPositionNotificationShowsTheValueClampedAndSendsNothing) {
    Open();
    StartWithAandB();
    struct Case {
        int pos;
        std::string label;
    };
    // Positions outside 0 to 100 are pulled to the nearer end, so 130 shows as 100 and -5 as 0.
    // The two ends themselves pass through unchanged.
    for (const Case& c : {Case{130, "100"}, Case{-5, "0"}, Case{37, "37"}, Case{0, "0"}, Case{100, "100"}}) {
        NMTRBTHUMBPOSCHANGING nm;
        nm.hdr.idFrom = IDC_SLIDER_VOLUME;
        nm.hdr.code = TRBN_THUMBPOSCHANGING;
        nm.dwPos = c.pos;
        // Starts at a value the handler would not leave there, so the 0 checked below proves that
        // the handler wrote it.
        LRESULT result = 99;
        dlg.OnTrbnThumbPosChangingVolume(&nm.hdr, &result);
        EXPECT_EQ(Label(), c.label) << c.pos;
        EXPECT_EQ(result, 0);
    }
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(DialogTest, ScrollCodesSendTheVolumeOnlyOnThumbPositionAndEndTrack) {
    Open();
    StartWithAandB();
    struct Case {
        UINT code;
        Calls calls;
        std::string label;
    };
    // The thumb position code sends the volume and writes the label, whereas the end of tracking
    // sends it and leaves the label at 40. The remaining codes do neither.
    const Case cases[] = {
        {TB_THUMBPOSITION, {"A:SetVolume 63"}, "63"},
        {TB_ENDTRACK, {"A:SetVolume 63"}, "40"},
        {TB_THUMBTRACK, {}, "40"},
        {TB_LINEDOWN, {}, "40"},
        {TB_PAGEUP, {}, "40"},
        {TB_TOP, {}, "40"},
    };
    for (const Case& c : cases) {
        // Slider and label are deliberately set apart, 63 against 40, so that a label of 63
        // afterwards can only come from the handler. The log is cleared after this setup so that
        // just the handler's calls are compared.
        dlg.m_sliderVolume.SetPos(63);
        dlg.SetDlgItemText(IDC_STATIC_VOLUME, u"40");
        log->Clear();
        dlg.OnHScroll(c.code, 0, Slider());
        EXPECT_EQ(log->calls, c.calls) << c.code;
        EXPECT_EQ(Label(), c.label) << c.code;
    }
    // No current renderer: nothing is sent.
    Refresh({});
    log->Clear();
    dlg.OnHScroll(TB_ENDTRACK, 0, Slider());
    EXPECT_TRUE(log->calls.empty());
}

// The pixel at which the slider's handle, grabbed at its centre, shows `value`.
QPoint SliderPointFor(QSlider* slider, int value) {
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    opt.subControls = QStyle::SC_All;
    const QRect groove =
        slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderGroove, slider);
    const QRect handle =
        slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
    // The distance the handle's left edge can travel, which is groove width less handle width.
    // With a groove 200 wide from x = 0 and a handle 10 wide, right() is 199 and the span is 199 -
    // 10 + 1 - 0 = 190. Value 37 of 0 to 100 then puts the left edge at 70, and the centre
    // returned is 75.
    const int span = groove.right() - handle.width() + 1 - groove.x();
    const int pos =
        groove.x() + QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), value, span);
    return QPoint(pos + handle.width() / 2, handle.center().y());
}

TEST_F(DialogTest, MouseDragReleasedAt37SendsTheVolumeTwiceAndShowsIt) {
    Open();
    StartWithAandB();
    dlg.show();
    QSlider* slider = Slider();
    const QPoint from = SliderPointFor(slider, slider->value());
    const QPoint to = SliderPointFor(slider, 37);
    QTest::mousePress(slider, Qt::LeftButton, {}, from);
    // A stop halfway makes this a drag in steps, as from a real mouse, and not one jump to the end
    // point.
    QTest::mouseMove(slider, (from + to) / 2);
    QTest::mouseMove(slider, to);
    EXPECT_EQ(Label(), "37") << "the label follows the thumb";
    QTest::mouseRelease(slider, Qt::LeftButton, {}, to);
    // Confirms that the computed pixel really stands for 37 before the logged volumes are
    // compared. Two sends are expected because a release after a drag produces both the thumb
    // position code and the end of tracking, and each one sends.
    ASSERT_EQ(slider->value(), 37);
    EXPECT_EQ(log->calls, (Calls{"A:SetVolume 37", "A:SetVolume 37"}));
    EXPECT_EQ(Label(), "37");
}

TEST_F(DialogTest, KeyMovesSendTheVolumeOnceWithoutTouchingTheLabel) {
    Open();
    StartWithAandB();
    dlg.show();
    QSlider* slider = Slider();
    slider->setFocus();
    struct Case {
        Qt::Key key;
        int value;
    };
    // Each case continues from the value the previous one left: 40 goes to 41, a page of 20 makes
    // 61, Home gives 0, End 100, and Left 99.
    for (const Case& c : {Case{Qt::Key_Right, 41}, Case{Qt::Key_PageUp, 61}, Case{Qt::Key_Home, 0},
                          Case{Qt::Key_End, 100}, Case{Qt::Key_Left, 99}}) {
        log->Clear();
        QTest::keyClick(slider, c.key);
        EXPECT_EQ(slider->value(), c.value) << c.key;
        EXPECT_EQ(log->calls, (Calls{"A:SetVolume " + std::to_string(c.value)})) << c.key;
        EXPECT_EQ(Label(), "40") << c.key;
    }
}

TEST_F(DialogTest, ClickBesideTheThumbAndWheelSendTheVolumeOnce) {
    Open();
    StartWithAandB();
    dlg.show();
    QSlider* slider = Slider();
    const int before = slider->value();
    // Two pixels from the right end is well beside a thumb at 40, so the slider moves up without
    // being dragged. The size of the step is left open, and the logged volume is compared with
    // whatever value the slider reached.
    QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() - 2, slider->height() / 2));
    ASSERT_GT(slider->value(), before);
    EXPECT_EQ(log->calls, (Calls{"A:SetVolume " + std::to_string(slider->value())}));
    EXPECT_EQ(Label(), "40");

    log->Clear();
    const int atWheel = slider->value();
    // An angle delta of -120 is one notch of an ordinary wheel. The check asks just that the value
    // changed, not in which direction.
    QWheelEvent wheel(QPointF(5, 5), slider->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &wheel);
    ASSERT_NE(slider->value(), atWheel);
    EXPECT_EQ(log->calls, (Calls{"A:SetVolume " + std::to_string(slider->value())}));
}

// --- Window menu, About box, tray, ending ---

TEST_F(DialogTest, WindowMenuEndsWithTheAboutEntry) {
    Open();
    CMenu* menu = dlg.GetSystemMenu(false);
    ASSERT_NE(menu, nullptr);
    const int n = menu->GetMenuItemCount();
    // Guarantees that n - 2 and n - 1 are valid positions for the checks that follow.
    ASSERT_GE(n, 2);
    EXPECT_EQ(menu->GetMenuItemID(n - 2), 0) << "separator";
    EXPECT_EQ(menu->GetMenuItemID(n - 1), 16);
    EXPECT_EQ(platform::Narrow(menu->GetMenuString(n - 1)), "&About Sonveller...");
}

TEST_F(DialogTest, AboutCommandShowsTheVersionAndWaitsForTheBox) {
    Open();
    // Both commands reduce to 0x0010 once the low four bits are masked off, which is the id 16 of
    // the About entry in the window menu.
    for (UINT command : {0x0010u, 0x0013u}) {  // the low four bits do not matter
        std::string version;
        std::string caption;
        // SendMessage does not return until the About box is closed, so the box has to be read and
        // dismissed from inside its own loop. The texts are copied out there and compared after it
        // has gone.
        WhileModal([&] { dlg.SendMessage(WM_SYSCOMMAND, command, 0); },
                   [&] {
                       CAboutDlg* about = TopLevel<CAboutDlg>();
                       // A failed ASSERT leaves just this lambda. The box would then stay open
                       // until the watchdog ends it.
                       ASSERT_NE(about, nullptr);
                       version = platform::Narrow(about->GetDlgItemText(IDC_STATIC_VERSION));
                       caption = about->windowTitle().toStdString();
                       auto* ok = qobject_cast<QPushButton*>(about->GetDlgItem(IDOK));
                       ASSERT_NE(ok, nullptr);
                       EXPECT_EQ(ok->text().toStdString(), "OK");
                       QTest::mouseClick(ok, Qt::LeftButton);
                   });
        EXPECT_EQ(version, "0.7.2.2014");
        EXPECT_EQ(caption, "About Sonvelle");
        EXPECT_EQ(TopLevel<CAboutDlg>(), nullptr);
    }
}

TEST_F(DialogTest, MinimisingWithoutATrayMinimisesAsAnOrdinaryWindow) {
    Open();
    // The whole test rests on there being no tray, so it stops here if the platform offers one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "offscreen has no tray";
    dlg.show();
    dlg.MinimizeToTray();
    // The icon data is filled in even though there is no tray to show it.
    EXPECT_EQ(dlg.m_nid.cbSize, 956u);
    EXPECT_EQ(dlg.m_nid.hWnd, &dlg);
    EXPECT_EQ(dlg.m_nid.uID, 1u);
    EXPECT_EQ(dlg.m_nid.uFlags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    EXPECT_EQ(dlg.m_nid.uCallbackMessage, 0x0401u);
    EXPECT_EQ(std::u16string(dlg.m_nid.szTip), u"Sonvelle");
    EXPECT_FALSE(dlg.m_nid.hIcon.isNull());

    struct Case {
        const char* what;
        std::function<void()> minimise;
        bool minimised;
    };
    // Four routes to the same state. 0xF021 is SC_MINIMIZE, 0xF020, with a low bit set, and it
    // also ends with the window minimised.
    const Case cases[] = {
        {"SC_MINIMIZE", [&] { dlg.SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0); }, true},
        {"the window manager's minimise", [&] { dlg.setWindowState(Qt::WindowMinimized); }, true},
        {"0xF021 goes to the default handling", [&] { dlg.SendMessage(WM_SYSCOMMAND, 0xF021, 0); }, true},
        {"MinimizeToTray itself", [&] { dlg.MinimizeToTray(); }, true},
    };
    for (const Case& c : cases) {
        // Each case starts from a normal window, since the call before the loop and the previous
        // case may have changed its state.
        dlg.ShowWindow(SW_SHOWNORMAL);
        c.minimise();
        EXPECT_TRUE(dlg.isVisible()) << c.what << ": stays in the task bar";
        EXPECT_EQ(dlg.isMinimized(), c.minimised) << c.what;
        EXPECT_EQ(FindTrayIcon(&dlg, 1), nullptr) << c.what;
        // The task bar's restore brings it back, and it stays.
        dlg.setWindowState(Qt::WindowNoState);
        QCoreApplication::processEvents();
        EXPECT_TRUE(dlg.isVisible()) << c.what;
        EXPECT_FALSE(dlg.isMinimized()) << c.what;
    }
}

TEST_F(DialogTest, TrayCallbackForAnotherIconOrAnotherMessageDoesNothing) {
    Open();
    // The dialog is hidden first, so that a wrong reaction to one of the messages would show up as
    // a visible window.
    dlg.ShowWindow(SW_HIDE);
    struct Case {
        WPARAM id;
        LPARAM message;
    };
    // The first three cases carry another icon's id. The last three have the right id, 1, but a
    // message that calls for no action.
    for (const Case& c : {Case{2, WM_LBUTTONDOWN}, Case{2, WM_RBUTTONDOWN}, Case{0, WM_LBUTTONDOWN},
                          Case{1, WM_MOUSEMOVE}, Case{1, WM_LBUTTONUP}, Case{1, WM_LBUTTONDBLCLK}}) {
        // The answer is 1 for an ignored notification too, so the return value does not tell
        // whether anything was done.
        EXPECT_EQ(dlg.SendMessage(0x0401, c.id, c.message), 1);
        EXPECT_FALSE(dlg.isVisible());
    }
    EXPECT_EQ(dlg.OnTrayNotify(1, WM_LBUTTONDOWN), 1);
    EXPECT_TRUE(dlg.isVisible()) << "a left press brings the dialog back";
    EXPECT_FALSE(dlg.isMinimized());
}

TEST_F(DialogTest, TrayMenuHoldsOnlyExitAndExitEndsTheModalRun) {
    Open();
    int result = 0;
    std::vector<std::string> items;
    // Two modal loops are nested: the dialog's own run, and within it the tray menu, which blocks
    // until an item is chosen. Each level has its own watchdog.
    WhileModal([&] { result = dlg.DoModal(); },
               [&] {
                   WhileModal([&] { dlg.OnTrayNotify(1, WM_RBUTTONDOWN); },
                              [&] {
                                  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                                  ASSERT_NE(menu, nullptr);
                                  for (QAction* a : menu->actions()) {
                                      items.push_back(a->text().toStdString());
                                  }
                                  // Down highlights the first item and Return triggers it. The
                                  // texts are collected beforehand, while the menu is still open.
                                  QTest::keyClick(menu, Qt::Key_Down);
                                  QTest::keyClick(menu, Qt::Key_Return);
                              });
               });
    EXPECT_EQ(items, std::vector<std::string>{"&Exit"});
    EXPECT_EQ(result, -1) << "the window was destroyed";
    EXPECT_FALSE(dlg.isVisible());
    // The timer object still exists after the window is destroyed, but it has to be stopped so
    // that no further refresh runs.
    EXPECT_FALSE(dlg.FindTimer(1)->isActive());
}

TEST_F(DialogTest, EnterEscapeAndTheCloseButtonEndTheDialog) {
    struct Case {
        const char* what;
        std::function<void(CSonvellerDlg&)> act;
        int result;
    };
    // Qt reports the main Enter key as Key_Return and the keypad's as Key_Enter, so both are
    // tried. Enter and Escape have to end the dialog even when a control has the focus, and Exit
    // gives -1 because it destroys the window without choosing a result.
    const Case cases[] = {
        {"Enter in the Target list",
         [](CSonvellerDlg& d) { QTest::keyClick(d.GetDlgItem(IDC_COMBO_TARGET), Qt::Key_Return); }, IDOK},
        {"Enter on the keypad",
         [](CSonvellerDlg& d) { QTest::keyClick(&d, Qt::Key_Enter, Qt::KeypadModifier); }, IDOK},
        {"Escape", [](CSonvellerDlg& d) { QTest::keyClick(d.GetDlgItem(IDC_SLIDER_VOLUME), Qt::Key_Escape); },
         IDCANCEL},
        {"close button", [](CSonvellerDlg& d) { d.close(); }, IDCANCEL},
        {"tray menu Exit", [](CSonvellerDlg& d) { d.SendMessage(WM_COMMAND, ID_EXIT, 0); }, -1},
    };
    for (const Case& c : cases) {
        // A new dialog for each case, because a modal run ends it. DoModal builds the window
        // itself, so there is no call to Create.
        CSonvellerDlg d;
        d.m_pControlPoint = &cp;
        int result = 0;
        WhileModal([&] { result = d.DoModal(); }, [&] { c.act(d); });
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_FALSE(d.isVisible()) << c.what;
    }
}

}  // namespace
