// The main dialog (template 102): the Target list of the renderers the control point found, the
// volume slider of the current renderer with its value, and the hidden streaming check box and
// Local IP list. Minimising puts it into the tray; the window menu (the dialog's context menu)
// opens the About box.
//
// The dialog owns only its controls. It shows the control point's list (not owned; set before the
// modal run), and as current the renderer the control point drives (its selection decides which,
// with or without a dialog); a pick in the list goes to the control point, which makes the picked
// renderer the one chosen. The volume goes to the current renderer. Admission to the stream server
// follows the current renderers in the control point.
//
// Renderer references (Target item data, m_pCurrentRenderer) are shared, so a renderer the control
// point has dropped from its list stays usable until the next refresh replaces them.
//
// Threads: everything runs on the UI thread except the volume reads and the list listener, which
// only posts the refresh to the UI thread. The refresh's GetRendererList and SelectedRenderer, and
// the pick's SelectRenderer, never wait for a renderer. The
// current renderer's volume is read on a helper thread (m_volumeReads) and shown when its answer
// comes back to the UI thread, so neither a refresh nor a pick waits for it; the dialog waits for
// the reads under way when it is destroyed. The user's own actions may wait: StopStreaming for the
// supervisors' actions under way (the hidden local address and streaming controls), SetVolume for
// the renderer's answer (each at most one action time-out). A pick waits for neither.
#pragma once

#include <future>
#include <vector>

#include <QIcon>

#include "platform/text.h"
#include "platform/dialog/controls.h"
#include "platform/dialog/dialog_ex.h"
#include "platform/dialog/menu.h"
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
    // Timer 1, every 5000 ms: rebuilds the Target list when the control point's list changed and
    // selects the entry of the renderer the control point drives (none while that one is not
    // listed: the dialog never picks a renderer by itself). The same refresh also runs as soon as a
    // search changed the list: the control point's list listener (installed by OnInitDialog,
    // removed by the destructor) posts it from the discovery thread.
    void OnTimer(UINT_PTR nIDEvent) override;
    void OnCbnSelchangeTarget();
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
    RendererPtr m_pCurrentRenderer;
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
