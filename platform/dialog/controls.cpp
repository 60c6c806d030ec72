/*
 * Turns list, check box and trackbar calls into calls on the attached Qt widget. The dialog
 * attaches the widget during its data exchange, and the pointer stays null when the control was
 * missing or of another kind, so the methods test it and fall back to CB_ERR, 0, false or an empty
 * value. Setters block the widget's signals while they work, so a change made by the program is
 * not reported as if the user had made it.
 */
#include "platform/dialog/controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QSignalBlocker>
#include <QSlider>
#include <QVariant>

#include "platform/dialog/dialog_template.h"

namespace {

QString ToQ(const platform::WString& s) {
    return QString::fromStdU16String(s);
}

// One past Qt::UserRole, which QComboBox uses for item data by default, so the two cannot
// overwrite each other.
constexpr int kDataRole = Qt::UserRole + 1;

}  // namespace

bool CWndControl::EnableWindow(bool enable) {
    if (m_pWidget == nullptr) {
        return false;
    }
    // Read before the change, since the return value describes the old state. Qt also reports a
    // widget as disabled when its parent is.
    const bool wasDisabled = !m_pWidget->isEnabled();
    m_pWidget->setEnabled(enable);
    return wasDisabled;
}

bool CWndControl::IsWindowEnabled() const {
    return m_pWidget != nullptr && m_pWidget->isEnabled();
}

bool CWndControl::IsWindowVisible() const {
    return m_pWidget != nullptr && m_pWidget->isVisible();
}

int CWndControl::GetDlgCtrlID() const {
    // The dialog stores the id as a property when it builds the control; a widget without that
    // property gives 0.
    return m_pWidget != nullptr ? m_pWidget->property(kControlIdProperty).toInt() : 0;
}

// --- CComboBox ---

void CComboBox::Attach(QComboBox* combo) {
    m_pWidget = combo;
}

QComboBox* CComboBox::Combo() const {
    return static_cast<QComboBox*>(m_pWidget);
}

int CComboBox::GetCount() const {
    return Combo() != nullptr ? Combo()->count() : CB_ERR;
}

int CComboBox::GetCurSel() const {
    if (Combo() == nullptr) {
        return CB_ERR;
    }
    const int index = Combo()->currentIndex();
    return index >= 0 ? index : CB_ERR;
}

int CComboBox::SetCurSel(int index) {
    if (Combo() == nullptr) {
        return CB_ERR;
    }
    const QSignalBlocker block(Combo());
    // -1 takes this path too, so clearing the selection on purpose also returns CB_ERR.
    if (index < 0 || index >= Combo()->count()) {
        Combo()->setCurrentIndex(-1);
        return CB_ERR;
    }
    Combo()->setCurrentIndex(index);
    return index;
}

int CComboBox::AddString(const platform::WString& text) {
    if (Combo() == nullptr) {
        return CB_ERR;
    }
    int index = Combo()->count();
    const bool sorted = (Combo()->property(kControlStyleProperty).toUInt() & CBS_SORT) != 0;
    if (sorted) {
        const QString q = ToQ(text);
        for (int i = 0; i < Combo()->count(); ++i) {
            // The strict comparison puts an equal text after those already there: adding "Beta" to
            // "Alpha", "beta", "Gamma" stops at "Gamma" and gives index 2.
            if (QString::compare(q, Combo()->itemText(i), Qt::CaseInsensitive) < 0) {
                index = i;
                break;
            }
        }
    }
    return InsertString(index, text);
}

int CComboBox::InsertString(int index, const platform::WString& text) {
    if (Combo() == nullptr || index < -1 || index > Combo()->count()) {
        return CB_ERR;
    }
    if (index == -1) {
        index = Combo()->count();
    }
    const QSignalBlocker block(Combo());
    // Must be read before the insertion, which may change the current index.
    const int selected = Combo()->currentIndex();
    Combo()->insertItem(index, ToQ(text));
    // Qt selects the first entry of a list that was empty; here only the program selects.
    if (selected < 0) {
        Combo()->setCurrentIndex(-1);
    }
    return index;
}

int CComboBox::DeleteString(int index) {
    if (Combo() == nullptr || index < 0 || index >= Combo()->count()) {
        return CB_ERR;
    }
    const QSignalBlocker block(Combo());
    const int selected = Combo()->currentIndex();
    Combo()->removeItem(index);
    // Qt would move the selection to a neighbour of the deleted entry. When another entry was
    // selected, Qt keeps it selected, though its index may shift.
    if (selected == index) {
        Combo()->setCurrentIndex(-1);
    }
    return Combo()->count();
}

void CComboBox::ResetContent() {
    if (Combo() != nullptr) {
        const QSignalBlocker block(Combo());
        Combo()->clear();
    }
}

platform::WString CComboBox::GetLBText(int index) const {
    if (Combo() == nullptr || index < 0 || index >= Combo()->count()) {
        return {};
    }
    return Combo()->itemText(index).toStdU16String();
}

int CComboBox::SetItemDataPtr(int index, std::shared_ptr<void> data) {
    if (Combo() == nullptr || index < 0 || index >= Combo()->count()) {
        return CB_ERR;
    }
    Combo()->setItemData(index, QVariant::fromValue(std::move(data)), kDataRole);
    return 0;
}

std::shared_ptr<void> CComboBox::GetItemDataPtr(int index) const {
    if (Combo() == nullptr || index < 0 || index >= Combo()->count()) {
        return nullptr;
    }
    // An entry that never had data set yields a null pointer.
    return Combo()->itemData(index, kDataRole).value<std::shared_ptr<void>>();
}

int CComboBox::FindString(int startAfter, const platform::WString& text) const {
    if (Combo() == nullptr || text.empty()) {
        return CB_ERR;
    }
    const int count = Combo()->count();
    if (startAfter < -1 || startAfter >= count) {
        startAfter = -1;
    }
    const QString q = ToQ(text);
    for (int n = 1; n <= count; ++n) {
        // With 4 entries and startAfter 2 this visits 3, 0, 1, 2, so the starting entry is tried
        // last. An empty list never enters the loop, so the remainder is never taken by 0.
        const int i = (startAfter + n) % count;
        if (Combo()->itemText(i).startsWith(q, Qt::CaseInsensitive)) {
            return i;
        }
    }
    return CB_ERR;
}

// --- CButton ---

void CButton::Attach(QAbstractButton* button) {
    m_pWidget = button;
}

int CButton::GetCheck() const {
    const auto* button = static_cast<QAbstractButton*>(m_pWidget);
    return button != nullptr && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int state) {
    if (auto* button = static_cast<QAbstractButton*>(m_pWidget)) {
        const QSignalBlocker block(button);
        // A state other than BST_CHECKED clears the button.
        button->setChecked(state == BST_CHECKED);
    }
}

// --- CSliderCtrl ---

void CSliderCtrl::Attach(QSlider* slider) {
    m_pWidget = slider;
}

QSlider* CSliderCtrl::Slider() const {
    return static_cast<QSlider*>(m_pWidget);
}

void CSliderCtrl::SetRangeMin(int min, bool /*redraw*/) {
    if (Slider() != nullptr) {
        const QSignalBlocker block(Slider());
        // Qt raises the maximum too if it lies below the new minimum, and pulls the current value
        // into the range.
        Slider()->setMinimum(min);
    }
}

void CSliderCtrl::SetRangeMax(int max, bool /*redraw*/) {
    if (Slider() != nullptr) {
        const QSignalBlocker block(Slider());
        // Likewise lowers a minimum that lies above the new maximum.
        Slider()->setMaximum(max);
    }
}

int CSliderCtrl::GetRangeMin() const {
    return Slider() != nullptr ? Slider()->minimum() : 0;
}

int CSliderCtrl::GetRangeMax() const {
    return Slider() != nullptr ? Slider()->maximum() : 0;
}

void CSliderCtrl::SetPos(int pos) {
    if (Slider() != nullptr) {
        const QSignalBlocker block(Slider());
        Slider()->setValue(pos);
    }
}

int CSliderCtrl::GetPos() const {
    return Slider() != nullptr ? Slider()->value() : 0;
}
