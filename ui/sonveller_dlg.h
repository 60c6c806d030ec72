// The main dialog (template 102): the Target list of the renderers the control point found, the
// volume slider of the renderer focused in that list with its value, and the hidden streaming
// check box and Local IP list. Minimising puts it into the tray; the window menu (the dialog's
// context menu) opens the About box.
//
// The dialog owns only its controls. It is a view of the control point's selection
// (renderer_selection.h), which decides which renderers play, with or without a dialog: each entry
// of the Target list is a renderer, keyed by its identity (its UDN), with a check box that shows
// whether it is chosen. A click on an entry's row chooses that renderer alone (the selection's
// Pick, through the control point); its check box adds or removes that room, the others as they
// are (SetChosen). A chosen renderer that the last search did not list stays in the list, checked
// and greyed, "NAME (waiting)", until it is back; the dialog never chooses a renderer by itself.
// With one renderer chosen the list looks and behaves as a single choice.
//
// The focused renderer is the selected entry: a chosen one (a click on the row of a renderer that
// is chosen together with others focuses it and changes nothing else). The volume slider shows
// and sets the focused renderer's own volume, read again whenever the focus moves to another
// renderer. Admission to the stream server follows the current renderers in the control point.
//
// Renderer references (Target item data, m_pCurrentRenderer) are shared, so a renderer the control
// point has dropped from its list stays usable until the next refresh replaces them.
//
// Threads: everything runs on the UI thread except the volume reads and the list listener, which
// only posts the refresh to the UI thread. The refresh's GetRendererList and SelectedRenderer, and
// the pick's SelectRenderer, never wait for a renderer; the selection's saver (the choice written
// down, app/remembered_renderers.h) runs inside a pick or a check, on the UI thread. The
// focused renderer's volume is read on a helper thread (m_volumeReads) and shown when its answer
// comes back to the UI thread, so neither a refresh nor a pick waits for it; the dialog waits for
// the reads under way when it is destroyed. The user's own actions may wait: StopStreaming for the
// supervisors' actions under way (the hidden local address and streaming controls), SetVolume for
// the renderer's answer (each at most one action time-out). A pick waits for neither.
#pragma once

#include <future>
#include <vector>

#include <QIcon>

#include "platform/dialog/controls.h"
#include "platform/dialog/dialog_ex.h"
#include "platform/dialog/menu.h"
#include "platform/text.h"
#include "ui/list_checks.h"
#include "ui/resource.h"
#include "ui/tray.h"
#include "upnp/control_point.h"

class CSonvellerDlg : public CDialogEx {
public:
    enum { IDD = IDD_SONVELLER_DIALOG };

    explicit CSonvellerDlg(QWidget* pParent = nullptr);
    ~CSonvellerDlg() override;

    // The local IPv4 addresses for the Local IP list; to be set before the window is created.
    void SetAddressList(std::vector<platform::WString> addresses);

    bool OnInitDialog() override;
    // Timer 1, every 5000 ms: rebuilds the Target list when the control point's list changed
    // (ShowTargets). The same refresh also runs as soon as a search changed the list: the control
    // point's list listener (installed by OnInitDialog, removed by the destructor) posts it from the
    // discovery thread.
    void OnTimer(UINT_PTR nIDEvent) override;
    // A click on an entry's row (or a key that moves the closed list's selection).
    void OnCbnSelchangeTarget();
    // The check box of entry `index` turned over by the user.
    void OnTargetChecked(int index, bool checked);
    void OnCbnSelchangeLocalIP();
    void OnBnClickedEnable();
    void OnTrbnThumbPosChangingVolume(NMHDR* pNMHDR, LRESULT* pResult);
    void OnNMReleasedcaptureVolume(NMHDR* pNMHDR, LRESULT* pResult);
    void OnHScroll(UINT nSBCode, UINT nPos, QWidget* pScrollBar) override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
    void OnExit();
    void MinimizeToTray();
    // No current renderer in the dialog (the control point's choice is its own).
    void ClearSelection();
    void OnPaint() override;
    QIcon OnQueryDragIcon();

    NOTIFYICONDATAW m_nid;
    CMenu m_menuTray;
    QIcon m_hIcon;
    CUpnpControlPoint* m_pControlPoint = nullptr;
    CComboBox m_comboTarget;
    // The focused renderer while it is listed (volume goes to it); null when none is, or when the
    // focused entry is a chosen renderer waited for.
    RendererPtr m_pCurrentRenderer;
    // One per Target entry, in the list's order.
    struct TargetRow {
        platform::WString identity;  // empty: the searching entry
        RendererPtr renderer;        // null: waited for (or the searching entry)
    };
    std::vector<TargetRow> m_targetRows;
    // The focused renderer's identity; empty: none.
    platform::WString m_focusIdentity;
    // The renderers of the last list taken from the control point.
    RendererList m_listed;
    // The Target entries' check boxes (a child of the Target list's combo box, made by OnInitDialog).
    CListChecks* m_pTargetChecks = nullptr;
    std::vector<platform::WString> m_localAddresses;
    CButton m_checkEnable;
    CComboBox m_comboLocalIP;
    CSliderCtrl m_sliderVolume;
    // The renderer whose volume read is under way, if any.
    RendererPtr m_volumeReadFor;
    // The Local IP last handed to the supervisor by OnCbnSelchangeLocalIP.
    platform::WString s_lastLocalAddress;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    bool OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

private:
    RendererPtr TargetItem(int index) const;
    // Rebuilds the Target entries from m_listed and the selection: the listed renderers in the
    // list's order, then the chosen ones waited for; each chosen one checked. Keeps the focus on
    // its renderer while that one is chosen; else focuses the first current renderer, else the first
    // waited for, else none. Reads the volume when the focus moved to another renderer.
    void ShowTargets();
    const CRendererSelection* Selection() const;
    void SetVolumeLabel(int value);
    // Starts reading the current renderer's volume on a helper thread (unless a read of it is under
    // way); ShowVolume puts the answer into the slider and enables it.
    void ShowCurrentVolume();
    // UI thread, from a volume read: shows `volume` if `renderer` is still the current one.
    void ShowVolume(const RendererPtr& renderer, std::uint32_t volume);
    // Disables the slider at its minimum, label "0".
    void ResetVolume();

    // Volume reads started and not yet waited for (UI thread only).
    std::vector<std::future<void>> m_volumeReads;
};

// The texts the dialog shows.
inline constexpr char16_t kSearchingText[] = u"Searching device, please wait......";
inline constexpr char16_t kNoNetworkText[] = u"No network found.";
// After the name of a chosen renderer that is not on the network now.
inline constexpr char16_t kWaitingSuffix[] = u" (waiting)";
