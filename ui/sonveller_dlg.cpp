#include "ui/sonveller_dlg.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <QComboBox>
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

    if (auto* target = qobject_cast<QComboBox*>(m_comboTarget.GetWidget())) {
        m_pTargetChecks =
            new CListChecks(target, [this](int index, bool checked) { OnTargetChecked(index, checked); });
    }
    m_comboTarget.AddString(kSearchingText);
    m_comboTarget.SetCurSel(0);
    m_targetRows = {TargetRow{}};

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
    // A refresh may have replaced the reference to the same renderer; a move of the focus, not.
    if (m_pCurrentRenderer == nullptr || m_pCurrentRenderer->GetIdentity() != renderer->GetIdentity()) {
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

const CRendererSelection* CSonvellerDlg::Selection() const {
    return m_pControlPoint != nullptr ? &m_pControlPoint->m_selection : nullptr;
}

void CSonvellerDlg::ShowTargets() {
    using Chosen = std::vector<CRendererSelection::Remembered>;
    const Chosen chosen = Selection() != nullptr ? Selection()->ChosenRenderers() : Chosen();
    const auto isChosen = [&](const platform::WString& identity) {
        return !identity.empty() && std::any_of(chosen.begin(), chosen.end(),
                                                [&](const auto& c) { return c.identity == identity; });
    };
    const auto isListed = [&](const platform::WString& identity) {
        return !identity.empty() && std::any_of(m_listed.begin(), m_listed.end(), [&](const RendererPtr& r) {
            return r->GetIdentity() == identity;
        });
    };

    // The entries: the searching text while nothing is listed, the listed renderers in the list's
    // order, and the chosen renderers that are not listed, waited for.
    std::vector<TargetRow> rows;
    std::vector<platform::WString> texts;
    if (m_listed.empty()) {
        rows.push_back(TargetRow{});
        texts.emplace_back(kSearchingText);
    }
    for (const RendererPtr& renderer : m_listed) {
        rows.push_back(TargetRow{renderer->GetIdentity(), renderer});
        texts.push_back(renderer->GetDisplayName());
    }
    const std::size_t firstWaiting = rows.size();
    for (const auto& c : chosen) {
        if (!isListed(c.identity)) {
            rows.push_back(TargetRow{c.identity, nullptr});
            texts.push_back(c.friendlyName + kWaitingSuffix);
        }
    }
    const auto waiting = [&](std::size_t i) { return i >= firstWaiting; };

    // The same entries as shown (a box turned over, a renderer object replaced): updated in place,
    // so that an open list stays as it is; else built anew.
    bool same =
        static_cast<int>(texts.size()) == m_comboTarget.GetCount() && rows.size() == m_targetRows.size();
    for (std::size_t i = 0; same && i < rows.size(); ++i) {
        same = texts[i] == m_comboTarget.GetLBText(static_cast<int>(i)) &&
               rows[i].identity == m_targetRows[i].identity &&
               (rows[i].renderer == nullptr) == (m_targetRows[i].renderer == nullptr);
    }
    if (!same) {
        while (m_comboTarget.GetCount() > 0) {
            m_comboTarget.DeleteString(0);
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            m_comboTarget.InsertString(static_cast<int>(i), texts[i]);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int index = static_cast<int>(i);
        m_comboTarget.SetItemDataPtr(index, rows[i].renderer);
        const bool searching = rows[i].renderer == nullptr && !waiting(i);
        if (m_pTargetChecks != nullptr && !searching) {
            m_pTargetChecks->SetCheck(index, waiting(i) || isChosen(rows[i].identity));
            m_pTargetChecks->SetGreyed(index, waiting(i));
        }
    }
    m_targetRows = rows;

    // The focus stays on its renderer while that one is chosen; else the first current renderer
    // (the one the control point drives first), else the first one waited for. The dialog never
    // chooses a renderer for it.
    int focus = CB_ERR;
    for (std::size_t i = 0; focus == CB_ERR && !m_focusIdentity.empty() && i < rows.size(); ++i) {
        if (rows[i].identity == m_focusIdentity && (waiting(i) || isChosen(rows[i].identity))) {
            focus = static_cast<int>(i);
        }
    }
    const RendererPtr current =
        focus == CB_ERR && m_pControlPoint != nullptr ? m_pControlPoint->SelectedRenderer() : nullptr;
    for (std::size_t i = 0; focus == CB_ERR && current != nullptr && i < firstWaiting; ++i) {
        if (rows[i].renderer != nullptr && rows[i].identity == current->GetIdentity()) {
            focus = static_cast<int>(i);
        }
    }
    if (focus == CB_ERR && firstWaiting < rows.size()) {
        focus = static_cast<int>(firstWaiting);
    }
    if (focus == CB_ERR && m_listed.empty()) {
        focus = 0;  // the searching text
    }
    m_comboTarget.SetCurSel(focus);
    m_focusIdentity = focus != CB_ERR ? rows[focus].identity : platform::WString();

    const RendererPtr before = m_pCurrentRenderer;
    m_pCurrentRenderer = focus != CB_ERR ? rows[focus].renderer : nullptr;
    if (m_pCurrentRenderer == nullptr) {
        ResetVolume();
    } else if (!m_sliderVolume.IsWindowEnabled() || before == nullptr ||
               before->GetIdentity() != m_pCurrentRenderer->GetIdentity()) {
        // Each renderer has its own volume: the slider shows the focused one's.
        ShowCurrentVolume();
    }
}

void CSonvellerDlg::OnTimer(UINT_PTR nIDEvent) {
    if (m_pControlPoint == nullptr) {
        CDialogEx::OnTimer(nIDEvent);
        return;
    }

    bool changed = false;
    RendererList renderers = m_pControlPoint->GetRendererList(changed);
    if (changed) {
        m_listed = std::move(renderers);
        ShowTargets();
    }
    CDialogEx::OnTimer(nIDEvent);
}

void CSonvellerDlg::OnCbnSelchangeTarget() {
    const int selected = m_comboTarget.GetCurSel();
    if (selected < 0 || selected >= static_cast<int>(m_targetRows.size())) {
        return;
    }
    const TargetRow row = m_targetRows[static_cast<std::size_t>(selected)];
    if (row.identity.empty() && row.renderer == nullptr && m_listed.empty() && selected == 0) {
        return;  // the searching text
    }
    if (row.renderer == nullptr) {
        // A renderer waited for: focused, nothing to set on it until it is back.
        m_focusIdentity = row.identity;
        ClearSelection();
        ResetVolume();
        return;
    }
    const RendererPtr picked = row.renderer;
    if (m_pCurrentRenderer && m_pCurrentRenderer->GetIdentity() == picked->GetIdentity()) {
        return;
    }
    if (m_pControlPoint == nullptr) {
        return;
    }
    m_focusIdentity = picked->GetIdentity();
    const CRendererSelection& selection = m_pControlPoint->m_selection;
    if (selection.IsChosen(picked->GetIdentity()) && selection.ChosenRenderers().size() > 1) {
        // One of several rooms: focused (for its volume), the rooms stay as they are.
        ShowTargets();
        return;
    }

    // The pick goes to the control point's selection, which makes the picked renderer the one
    // current renderer: the old one's streams end and its Stop goes out from a helper thread, and
    // the picked one is started at once. Nothing here waits. A renderer that left the control
    // point's list since the last refresh is chosen all the same, and waited for.
    if (!m_pControlPoint->SelectRenderer(picked)) {
        m_pControlPoint->m_selection.Pick(CUpnpControlPoint::FactsOf(*picked));
        std::erase(m_listed, picked);
    }
    m_pControlPoint->StartSupervisor();
    ShowTargets();
}

void CSonvellerDlg::OnTargetChecked(int index, bool checked) {
    if (index < 0 || index >= static_cast<int>(m_targetRows.size()) || m_pControlPoint == nullptr) {
        return;
    }
    const TargetRow row = m_targetRows[static_cast<std::size_t>(index)];
    if (!row.identity.empty()) {
        // Added or removed, the others as they are; a renderer waited for is known by its identity.
        RendererFacts facts = row.renderer != nullptr ? CUpnpControlPoint::FactsOf(*row.renderer)
                                                      : RendererFacts{row.identity, {}, {}, {}};
        m_pControlPoint->m_selection.SetChosen(facts, checked);
        if (checked && m_focusIdentity.empty()) {
            m_focusIdentity = row.identity;
        }
    }
    // The boxes show the selection (a name not resolved yet cannot be taken off).
    ShowTargets();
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
