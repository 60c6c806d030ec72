// Check boxes on the entries of a drop-down list (the dialog's Target list): an entry made
// checkable shows a box in the open list. A click on the box, or Space on the entry the keyboard is
// on in the open list, turns it over and tells the owner, without choosing the entry or closing the
// list; a click beside the box chooses the entry as in any drop-down list. An entry can be greyed
// (shown in the disabled text colour) and still be checked and chosen.
//
// Threads: UI thread only. Ownership: a child of the combo box it serves (Qt deletes it with the
// combo box); it holds the combo box and the open list's view without owning them.
#pragma once

#include <functional>

#include <QObject>
#include <QRect>

class QComboBox;
class QAbstractItemView;

class CListChecks : public QObject {
public:
    // `toggled(index, checked)`: the user turned entry `index`'s box over; it shows `checked` already.
    // The owner may rebuild the list inside the call.
    using Toggled = std::function<void(int index, bool checked)>;

    CListChecks(QComboBox* combo, Toggled toggled);

    // Shows a box on entry `index`, checked or not (the entries of a combo box come and go with
    // its items: set it again after an entry is inserted).
    void SetCheck(int index, bool checked);
    void SetGreyed(int index, bool greyed);
    // Whether entry `index` has a box, and whether it is checked.
    bool HasCheck(int index) const;
    bool IsChecked(int index) const;
    // Where entry `index`'s box is in the open list's viewport (empty: no box); what a click hits.
    QRect CheckRect(int index) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Toggle(int index);

    QComboBox* m_combo;
    QAbstractItemView* m_view;
    Toggled m_toggled;
    bool m_pressedOnCheck = false;
};
