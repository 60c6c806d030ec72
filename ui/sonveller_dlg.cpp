#include "ui/sonveller_dlg.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <QCursor>
#include <QMetaObject>
#include <QPainter>
#include <QString>

#include "platform/clock.h"
#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/resources.h"

namespace {

constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshPeriodMs = 5000;
constexpr int kSystemIconSize = 32;

platform::WString FormatInt(int value) {
    return QString::number(value).toStdU16String();
}

int ClampVolume(int value) {
    return std::clamp(value, 0, 100);
}

}  // namespace

CSonvellerDlg::CSonvellerDlg(QWidget* pParent) : CDialogEx(IDD, pParent), m_hIcon(LoadAppIcon()) {
    InstallProgramResources();
}

CSonvellerDlg::~CSonvellerDlg() {
    // After this, no list change is posted to this dialog; one already queued goes with it.
    if (m_pControlPoint != nullptr) {
        m_pControlPoint->SetListChangedListener(nullptr);
    }
    // A read's answer posted to this dialog after this point is dropped with the dialog.
    for (std::future<void>& read : m_volumeReads) {
        read.wait();
    }
    m_menuTray.DestroyMenu();
}

void CSonvellerDlg::SetAddressList(std::vector<platform::WString> addresses) {
    m_localAddresses = std::move(addresses);
}

void CSonvellerDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_COMBO_TARGET, m_comboTarget);
    DDX_Control(pDX, IDC_CHECK_ENABLE, m_checkEnable);
    DDX_Control(pDX, IDC_COMBO_LOCALIP, m_comboLocalIP);
    DDX_Control(pDX, IDC_SLIDER_VOLUME, m_sliderVolume);
}

// The message map.
LRESULT CSonvellerDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TRAYNOTIFY) {
        return OnTrayNotify(wParam, lParam);
    }
    return CDialogEx::WindowProc(message, wParam, lParam);
}

bool CSonvellerDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    const UINT id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (id == static_cast<UINT>(IDC_CHECK_ENABLE) && code == BN_CLICKED) {
        OnBnClickedEnable();
        return true;
    }
    if (id == static_cast<UINT>(IDC_COMBO_LOCALIP) && code == CBN_SELCHANGE) {
        OnCbnSelchangeLocalIP();
        return true;
    }
    if (id == static_cast<UINT>(IDC_COMBO_TARGET) && code == CBN_SELCHANGE) {
        OnCbnSelchangeTarget();
        return true;
    }
    if (id == ID_EXIT) {
        OnExit();
        return true;
    }
    return CDialogEx::OnCommand(wParam, lParam);
}

bool CSonvellerDlg::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr != nullptr && hdr->idFrom == static_cast<UINT_PTR>(IDC_SLIDER_VOLUME)) {
        if (hdr->code == TRBN_THUMBPOSCHANGING) {
            OnTrbnThumbPosChangingVolume(hdr, pResult);
            return true;
        }
        if (hdr->code == NM_RELEASEDCAPTURE) {
            OnNMReleasedcaptureVolume(hdr, pResult);
            return true;
        }
    }
    return CDialogEx::OnNotify(wParam, lParam, pResult);
}

bool CSonvellerDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    if (CMenu* pSysMenu = GetSystemMenu(false)) {
        const platform::WString about = LoadResourceString(IDS_ABOUTBOX);
        if (!about.empty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
        }
    }

    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);

    m_menuTray.LoadMenu(IDR_TRAYMENU);

    m_sliderVolume.SetRangeMin(0, false);
    m_sliderVolume.SetRangeMax(100, false);
    m_sliderVolume.SetPos(m_sliderVolume.GetRangeMin());
    m_sliderVolume.EnableWindow(false);

    m_checkEnable.SetCheck(BST_CHECKED);

    if (m_localAddresses.empty()) {
        m_comboLocalIP.AddString(kNoNetworkText);
    } else {
        for (const auto& address : m_localAddresses) {
            m_comboLocalIP.AddString(address);
        }
    }
    m_comboLocalIP.SetCurSel(0);

    m_comboTarget.AddString(kSearchingText);
    m_comboTarget.SetCurSel(0);

    SetTimer(kRefreshTimer, kRefreshPeriodMs);
    if (m_pControlPoint != nullptr) {
        // A search that changed the list is taken at once: the discovery thread posts the refresh.
        m_pControlPoint->SetListChangedListener([this] { PostMessage(WM_TIMER, kRefreshTimer, 0); });
    }
    return true;
}

RendererPtr CSonvellerDlg::TargetItem(int index) const {
    return std::static_pointer_cast<CMediaRenderer>(m_comboTarget.GetItemDataPtr(index));
}

void CSonvellerDlg::SetVolumeLabel(int value) {
    SetDlgItemText(IDC_STATIC_VOLUME, FormatInt(value));
}

void CSonvellerDlg::ShowCurrentVolume() {
    const RendererPtr renderer = m_pCurrentRenderer;
    if (renderer == nullptr || renderer == m_volumeReadFor) {
        return;
    }
    m_volumeReadFor = renderer;
    std::erase_if(m_volumeReads, [](const std::future<void>& read) {
        return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    m_volumeReads.push_back(std::async(std::launch::async, [this, renderer] {
        std::uint32_t volume = 0;
        renderer->GetVolume(volume);
        QMetaObject::invokeMethod(
            this, [this, renderer, volume] { ShowVolume(renderer, volume); }, Qt::QueuedConnection);
    }));
}

void CSonvellerDlg::ShowVolume(const RendererPtr& renderer, std::uint32_t volume) {
    if (m_volumeReadFor == renderer) {
        m_volumeReadFor = nullptr;
    }
    // A refresh may have replaced the reference to the same renderer; a pick or a loss, not.
    if (m_pCurrentRenderer == nullptr || m_pCurrentRenderer->GetDisplayName() != renderer->GetDisplayName()) {
        return;
    }
    m_sliderVolume.EnableWindow(true);
    m_sliderVolume.SetPos(static_cast<int>(std::min<std::uint32_t>(volume, 0x7FFFFFFF)));
    SetVolumeLabel(m_sliderVolume.GetPos());
}

void CSonvellerDlg::ResetVolume() {
    m_sliderVolume.EnableWindow(false);
    m_sliderVolume.SetPos(m_sliderVolume.GetRangeMin());
    SetDlgItemText(IDC_STATIC_VOLUME, u"0");
}

void CSonvellerDlg::ClearSelection() {
    m_pCurrentRenderer = nullptr;
}

void CSonvellerDlg::OnTimer(UINT_PTR nIDEvent) {
    if (m_pControlPoint == nullptr) {
        CDialogEx::OnTimer(nIDEvent);
        return;
    }

    bool changed = false;
    const RendererList renderers = m_pControlPoint->GetRendererList(changed);
    if (changed) {
        while (m_comboTarget.GetCount() > 0) {
            m_comboTarget.DeleteString(0);
        }
        for (int i = 0; i < static_cast<int>(renderers.size()); ++i) {
            m_comboTarget.InsertString(i, renderers[i]->GetDisplayName());
            m_comboTarget.SetItemDataPtr(i, renderers[i]);
        }
        if (renderers.empty()) {
            m_comboTarget.InsertString(0, kSearchingText);
        }

        // The entry of the renderer the control point drives (the first current one), by identity:
        // the control point's selection decides, the list only shows it. With none (nothing listed,
        // or the chosen renderer not back yet) no entry is current and none is picked for it.
        const RendererPtr current = m_pControlPoint->SelectedRenderer();
        int found = CB_ERR;
        for (int i = 0; current != nullptr && found == CB_ERR && i < static_cast<int>(renderers.size()); ++i) {
            if (renderers[i] == current || renderers[i]->GetIdentity() == current->GetIdentity()) {
                found = i;
            }
        }
        if (found != CB_ERR) {
            m_comboTarget.SetCurSel(found);
            m_pCurrentRenderer = TargetItem(found);
        } else {
            ClearSelection();
            m_comboTarget.SetCurSel(renderers.empty() ? 0 : -1);
        }

        if (m_pCurrentRenderer) {
            if (!m_sliderVolume.IsWindowEnabled()) {
                ShowCurrentVolume();
            }
        } else {
            ResetVolume();
        }
    }
    CDialogEx::OnTimer(nIDEvent);
}

void CSonvellerDlg::OnCbnSelchangeTarget() {
    const int selected = m_comboTarget.GetCurSel();
    if (selected < 0) {
        return;
    }
    const RendererPtr picked = TargetItem(selected);
    if (!picked) {
        return;
    }
    if (m_pCurrentRenderer && m_pCurrentRenderer->GetDisplayName() == picked->GetDisplayName()) {
        return;
    }
    if (m_pControlPoint == nullptr) {
        return;
    }

    // The pick goes to the control point's selection, which makes the picked renderer the one
    // current renderer: the old one's streams end and its Stop goes out from a helper thread, and
    // the picked one is started at once. Nothing here waits.
    const bool listed = m_pControlPoint->SelectRenderer(picked);
    m_pControlPoint->StartSupervisor();
    m_pCurrentRenderer = listed ? m_pControlPoint->SelectedRenderer() : nullptr;

    if (m_pCurrentRenderer) {
        ShowCurrentVolume();
    } else {
        ResetVolume();
    }
}

void CSonvellerDlg::OnCbnSelchangeLocalIP() {
    const int selected = m_comboLocalIP.GetCurSel();
    if (selected < 0 || m_pControlPoint == nullptr) {
        return;
    }
    const platform::WString address = m_comboLocalIP.GetLBText(selected);
    m_pControlPoint->SetLocalAddress(address);
    if (address != s_lastLocalAddress) {
        s_lastLocalAddress = address;
        m_pControlPoint->StopStreaming();
        m_pControlPoint->StartSupervisor();
    }
}

void CSonvellerDlg::OnBnClickedEnable() {
    const bool enable = m_checkEnable.GetCheck() != BST_UNCHECKED;
    if (m_pControlPoint != nullptr) {
        if (enable) {
            m_pControlPoint->StartSupervisor();
        } else {
            m_pControlPoint->StopStreaming();
        }
    }
    for (int id : {IDC_STATIC_LOCALIP, IDC_STATIC_TARGET, IDC_COMBO_LOCALIP, IDC_COMBO_TARGET}) {
        if (QWidget* item = GetDlgItem(id)) {
            item->setEnabled(enable);
        }
    }
}

void CSonvellerDlg::OnTrbnThumbPosChangingVolume(NMHDR* pNMHDR, LRESULT* pResult) {
    const auto* change = reinterpret_cast<NMTRBTHUMBPOSCHANGING*>(pNMHDR);
    SetVolumeLabel(ClampVolume(change->dwPos));
    *pResult = 0;
}

void CSonvellerDlg::OnNMReleasedcaptureVolume(NMHDR* /*pNMHDR*/, LRESULT* pResult) {
    *pResult = 0;
}

void CSonvellerDlg::OnHScroll(UINT nSBCode, UINT nPos, QWidget* pScrollBar) {
    if (nSBCode == TB_THUMBPOSITION || nSBCode == TB_ENDTRACK) {
        const int value = ClampVolume(m_sliderVolume.GetPos());
        if (m_pCurrentRenderer) {
            m_pCurrentRenderer->SetVolume(value);
        }
        if (nSBCode == TB_THUMBPOSITION) {
            SetVolumeLabel(m_sliderVolume.GetPos());
        }
    }
    CDialogEx::OnHScroll(nSBCode, nPos, pScrollBar);
}

void CSonvellerDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else if (nID == SC_MINIMIZE) {
        MinimizeToTray();
    } else {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

void CSonvellerDlg::MinimizeToTray() {
    m_nid.cbSize = kNotifyIconDataSize;
    m_nid.hWnd = this;
    m_nid.uID = kTrayIconId;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = WM_TRAYNOTIFY;
    m_nid.hIcon = m_hIcon;
    const std::u16string_view tip = u"Sonvelle";
    std::fill(std::begin(m_nid.szTip), std::end(m_nid.szTip), u'\0');
    std::copy(tip.begin(), tip.end(), m_nid.szTip);

    if (Shell_NotifyIconW(NIM_ADD, &m_nid)) {
        ShowWindow(SW_MINIMIZE);
        ShowWindow(SW_HIDE);
    } else if (FindTrayIcon(this, kTrayIconId) == nullptr) {
        // No tray to hide in (a desktop without a tray host): minimise as an ordinary window, which the
        // task bar or the window list brings back.
        CDialogEx::OnSysCommand(SC_MINIMIZE, 0);
    }
}

LRESULT CSonvellerDlg::OnTrayNotify(WPARAM wParam, LPARAM lParam) {
    if (wParam != kTrayIconId) {
        return 1;
    }
    if (lParam == WM_CONTEXTMENU || lParam == WM_RBUTTONDOWN) {
        const QPoint cursor = QCursor::pos();
        SetForegroundWindow();
        TrackPopupMenu(m_menuTray.GetSubMenu(0), TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, cursor.x(), cursor.y(),
                       this);
    } else if (lParam == WM_LBUTTONDOWN) {
        Shell_NotifyIconW(NIM_DELETE, &m_nid);
        ShowWindow(SW_SHOWNORMAL);
        ShowWindow(SW_SHOW);
        SetForegroundWindow();
    }
    return 1;
}

void CSonvellerDlg::OnExit() {
    Shell_NotifyIconW(NIM_DELETE, &m_nid);
    DestroyWindow();
}

void CSonvellerDlg::OnPaint() {
    if (IsIconic()) {
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        const int x = (width() - kSystemIconSize + 1) / 2;
        const int y = (height() - kSystemIconSize + 1) / 2;
        m_hIcon.paint(&painter, x, y, kSystemIconSize, kSystemIconSize);
    } else {
        CDialogEx::OnPaint();
    }
}

QIcon CSonvellerDlg::OnQueryDragIcon() {
    return m_hIcon;
}
