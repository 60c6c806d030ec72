// Control objects bound to a dialog's controls: a combo box, a check box and a trackbar, each a thin
// handle on the Qt widget that the dialog built from its template (Attach). They give the controls
// the behaviour the dialogs are written for: combo box indexes and item data, an empty selection
// that only the program sets, a sorted list, and find-string from the start.
//
// Ownership: the dialog owns the widgets; a control object only refers to one. Item data are shared
// references, kept for as long as the entry exists. Threads: UI thread only.
#pragma once

#include <memory>

#include "platform/text.h"
#include "platform/dialog/win_defs.h"

class QAbstractButton;
class QComboBox;
class QSlider;
class QWidget;

class CWndControl {
public:
    virtual ~CWndControl() = default;
    bool EnableWindow(bool enable = true);  // the previous state: true when it was disabled
    bool IsWindowEnabled() const;
    bool IsWindowVisible() const;
    int GetDlgCtrlID() const;
    QWidget* GetWidget() const { return m_pWidget; }

protected:
    QWidget* m_pWidget = nullptr;
};

class CComboBox : public CWndControl {
public:
    void Attach(QComboBox* combo);

    int GetCount() const;
    // The selected entry, CB_ERR when none is selected.
    int GetCurSel() const;
    // Selects entry `index`; -1 or an index outside the list clears the selection and gives CB_ERR.
    int SetCurSel(int index);
    // Appends, or inserts in order (letters compared without regard to case) when the list is
    // sorted. The new entry's index.
    int AddString(const platform::WString& text);
    // Inserts at `index` (-1: at the end), never sorting. The new entry's index, CB_ERR when
    // `index` lies beyond the end.
    int InsertString(int index, const platform::WString& text);
    // The number of entries left, CB_ERR for an index outside the list. Deleting the selected entry
    // leaves no entry selected.
    int DeleteString(int index);
    void ResetContent();
    // The entry's text; empty for an index outside the list.
    platform::WString GetLBText(int index) const;
    int SetItemDataPtr(int index, std::shared_ptr<void> data);
    std::shared_ptr<void> GetItemDataPtr(int index) const;
    // The first entry after `startAfter` (-1: from the top), wrapping round, whose text begins with
    // `text`, letters compared without regard to case. CB_ERR when none does or `text` is empty.
    int FindString(int startAfter, const platform::WString& text) const;

private:
    QComboBox* Combo() const;
};

class CButton : public CWndControl {
public:
    void Attach(QAbstractButton* button);
    int GetCheck() const;  // BST_CHECKED or BST_UNCHECKED
    void SetCheck(int state);
};

class CSliderCtrl : public CWndControl {
public:
    void Attach(QSlider* slider);
    void SetRangeMin(int min, bool redraw = false);
    void SetRangeMax(int max, bool redraw = false);
    int GetRangeMin() const;
    int GetRangeMax() const;
    // Moves the thumb (kept inside the range); sends no notification.
    void SetPos(int pos);
    int GetPos() const;

private:
    QSlider* Slider() const;
};
