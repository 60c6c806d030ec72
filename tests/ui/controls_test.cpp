// The combo box control's list semantics on a real QComboBox.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSignalSpy>

#include "platform/dialog/controls.h"
#include "platform/dialog/dialog_template.h"
#include "platform/dialog/win_defs.h"

namespace {

using platform::WString;

// The style is a property of the widget before the control attaches, so Attach can already see it.
// The combo is declared before the control: it is built first and destroyed last, and the control
// never outlives its widget.
struct ComboFixture {
    explicit ComboFixture(std::uint32_t style = CBS_DROPDOWNLIST) {
        combo.setProperty(kControlStyleProperty, style);
        control.Attach(&combo);
    }
    std::vector<WString> Texts() const {
        std::vector<WString> texts;
        for (int i = 0; i < control.GetCount(); ++i) {
            texts.push_back(control.GetLBText(i));
        }
        return texts;
    }
    QComboBox combo;
    CComboBox control;
};

// One search: startAfter is the index before the first entry tried, -1 for the top, and expected
// is an index or CB_ERR.
struct FindCase {
    const char* what;
    std::vector<WString> entries;
    int startAfter;
    WString text;
    int expected;
};

TEST(ComboBoxTest, FindStringMatchesPrefixesWithoutRegardToCase) {
    const std::vector<WString> names{u"Kitchen(10.0.0.2:80)", u"Living room(10.0.0.3:80)",
                                     u"kitchen(10.0.0.4:80)"};
    // The search begins one past startAfter and comes round. After 0, "kitchen" passes over entry
    // 1 and finds 2, though entry 0 matches too; after 2 it goes on at 0. In the last row the
    // closing bracket meets the 8 of 8080, so the port's end keeps the two names apart.
    const FindCase cases[] = {
        {"whole text", names, -1, u"Living room(10.0.0.3:80)", 1},
        {"prefix", names, -1, u"Liv", 1},
        {"other case, first from the top", names, -1, u"KITCHEN", 0},
        {"start after an entry wraps round", names, 0, u"kitchen", 2},
        {"start after the last wraps to the top", names, 2, u"kitchen", 0},
        {"longer than every entry", names, -1, u"Kitchen(10.0.0.2:80) ", CB_ERR},
        {"the empty text matches nothing", names, -1, u"", CB_ERR},
        {"no entry", {}, -1, u"Kitchen", CB_ERR},
        {"a display name is no prefix of a longer port",
         {u"A(10.0.0.1:8080)"},
         -1,
         u"A(10.0.0.1:80)",
         CB_ERR},
    };
    for (const auto& c : cases) {
        ComboFixture f;
        for (const auto& e : c.entries) {
            f.control.AddString(e);
        }
        EXPECT_EQ(f.control.FindString(c.startAfter, c.text), c.expected) << c.what;
    }
}

// The order is that of text, not of numbers: "10." comes before "172" because 0 sorts before 7 in
// the second place. Digits precede letters, and A lands before b although it was added later.
TEST(ComboBoxTest, SortedListInsertsInOrderAndUnsortedAppends) {
    ComboFixture sorted(CBS_DROPDOWNLIST | CBS_SORT);
    ComboFixture unsorted;
    for (const char16_t* a : {u"192.168.1.20", u"10.0.0.5", u"172.16.0.1", u"b", u"A"}) {
        sorted.control.AddString(a);
        unsorted.control.AddString(a);
    }
    EXPECT_EQ(sorted.Texts(),
              (std::vector<WString>{u"10.0.0.5", u"172.16.0.1", u"192.168.1.20", u"A", u"b"}));
    EXPECT_EQ(unsorted.Texts(),
              (std::vector<WString>{u"192.168.1.20", u"10.0.0.5", u"172.16.0.1", u"b", u"A"}));
}

// A plain QComboBox makes the first item put into an empty list current, and picks a neighbour
// when the current one is removed; the control must show neither.
TEST(ComboBoxTest, SelectionChangesOnlyWhenTheProgramSetsIt) {
    ComboFixture f;
    QSignalSpy activated(&f.combo, &QComboBox::activated);
    f.control.InsertString(0, u"first");
    EXPECT_EQ(f.control.GetCurSel(), CB_ERR) << "inserting into an empty list selects nothing";
    f.control.InsertString(1, u"second");
    EXPECT_EQ(f.control.SetCurSel(1), 1);
    f.control.InsertString(0, u"new first");
    EXPECT_EQ(f.control.GetCurSel(), 2) << "the selection moves with its entry";
    EXPECT_EQ(f.control.DeleteString(2), 2) << "count left";
    EXPECT_EQ(f.control.GetCurSel(), CB_ERR) << "deleting the selected entry leaves none selected";
    EXPECT_EQ(f.control.SetCurSel(5), CB_ERR);
    EXPECT_EQ(f.control.GetCurSel(), CB_ERR);
    EXPECT_EQ(f.control.SetCurSel(0), 0);
    // CB_ERR here is also the answer to a successful clearing: -1 takes away the selection just
    // made at 0.
    EXPECT_EQ(f.control.SetCurSel(-1), CB_ERR);
    EXPECT_EQ(f.control.GetCurSel(), CB_ERR);
    // Two entries are left, so 7 and 9 both lie out of range.
    EXPECT_EQ(f.control.DeleteString(7), CB_ERR);
    EXPECT_EQ(f.control.InsertString(9, u"x"), CB_ERR);
    EXPECT_EQ(activated.count(), 0) << "program changes are no user picks";
}

// The count of 2 is the test's own pointer plus the list's. Deleting entry 0 moves b from index 1
// to 0 with its data; the later insertion pushes it back to 1, and the new entry must start with
// null.
TEST(ComboBoxTest, ItemDataStaysWithItsEntry) {
    ComboFixture f;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    f.control.InsertString(0, u"a");
    f.control.InsertString(1, u"b");
    f.control.SetItemDataPtr(0, a);
    f.control.SetItemDataPtr(1, b);
    EXPECT_EQ(a.use_count(), 2) << "the list holds a reference";
    f.control.DeleteString(0);
    EXPECT_EQ(a.use_count(), 1) << "deleting the entry releases it";
    EXPECT_EQ(f.control.GetItemDataPtr(0), b);
    EXPECT_EQ(f.control.GetItemDataPtr(3), nullptr);
    f.control.InsertString(0, u"no data");
    EXPECT_EQ(f.control.GetItemDataPtr(0), nullptr);
}

}  // namespace
