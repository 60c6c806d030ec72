/*
 * Wraps a QMenu so that its actions carry numeric command ids, stored as a dynamic property when
 * an item is added and read back by the lookups and by TrackPopupMenu. CreatePopupMenu or LoadMenu
 * has to succeed before anything can be appended. A nested template becomes a child CMenu, built
 * recursively, whose QMenu is hooked into the parent's. A chosen command ends up at the owner as
 * WM_COMMAND.
 */
#include "platform/dialog/menu.h"

#include <QAction>
#include <QMenu>
#include <QString>

#include "platform/dialog/resource_table.h"

namespace {

constexpr char kCommandProperty[] = "commandId";

QString ToQ(const platform::WString& s) {
    return QString::fromStdU16String(s);
}

}  // namespace

int CommandIdOf(const QAction* action) {
    // An action without the property also yields 0, because an invalid QVariant converts to 0.
    return action != nullptr ? action->property(kCommandProperty).toInt() : -1;
}

CMenu::CMenu() = default;
CMenu::~CMenu() = default;

bool CMenu::CreatePopupMenu() {
    if (m_pMenu) {
        return false;
    }
    m_pMenu = std::make_unique<QMenu>();
    return true;
}

bool CMenu::LoadMenu(unsigned resourceId) {
    const auto* items = FindMenuTemplate(resourceId);
    // The lookup comes first, so an unknown id leaves no empty menu behind; an existing menu makes
    // the load fail with its items untouched.
    if (items == nullptr || !CreatePopupMenu()) {
        return false;
    }
    AddItems(*items);
    return true;
}

void CMenu::AddItems(const std::vector<MenuItemTemplate>& items) {
    for (const auto& item : items) {
        if (!item.popup.empty()) {
            auto sub = std::make_unique<CMenu>();
            sub->CreatePopupMenu();
            sub->GetQMenu()->setTitle(ToQ(item.text));
            sub->AddItems(item.popup);
            // QMenu::addMenu does not take ownership of the submenu, so the child CMenu must be
            // kept in m_submenus or the popup would vanish.
            QAction* action = m_pMenu->addMenu(sub->GetQMenu());
            action->setProperty(kCommandProperty, -1);
            m_submenus.push_back(std::move(sub));
        } else if (item.text.empty()) {
            AppendMenu(MF_SEPARATOR);
        } else {
            AppendMenu(MF_STRING, item.id, item.text);
        }
    }
}

bool CMenu::DestroyMenu() {
    if (!m_pMenu) {
        return false;
    }
    m_pMenu.reset();
    // Deletes the popups too, so pointers obtained from GetSubMenu dangle afterwards.
    m_submenus.clear();
    return true;
}

bool CMenu::AppendMenu(UINT flags, UINT_PTR id, const platform::WString& text) {
    if (!m_pMenu) {
        return false;
    }
    if ((flags & MF_SEPARATOR) != 0) {
        m_pMenu->addSeparator()->setProperty(kCommandProperty, 0);
        return true;
    }
    QAction* action = m_pMenu->addAction(ToQ(text));
    action->setProperty(kCommandProperty, static_cast<int>(id));
    return true;
}

CMenu* CMenu::GetSubMenu(int position) const {
    if (!m_pMenu || position < 0 || position >= m_pMenu->actions().size()) {
        return nullptr;
    }
    QMenu* wanted = m_pMenu->actions().at(position)->menu();
    if (wanted == nullptr) {
        return nullptr;
    }
    // Positions count commands and separators as well, so they cannot index m_submenus: after a
    // command and a separator, the popup at position 2 is m_submenus[0].
    for (const auto& sub : m_submenus) {
        if (sub->GetQMenu() == wanted) {
            return sub.get();
        }
    }
    return nullptr;
}

int CMenu::GetMenuItemCount() const {
    return m_pMenu ? static_cast<int>(m_pMenu->actions().size()) : -1;
}

int CMenu::GetMenuItemID(int position) const {
    if (!m_pMenu || position < 0 || position >= m_pMenu->actions().size()) {
        return -1;
    }
    return m_pMenu->actions().at(position)->property(kCommandProperty).toInt();
}

platform::WString CMenu::GetMenuString(int position) const {
    if (!m_pMenu || position < 0 || position >= m_pMenu->actions().size()) {
        return {};
    }
    return m_pMenu->actions().at(position)->text().toStdU16String();
}

bool TrackPopupMenu(CMenu* popup, UINT flags, int x, int y, CMessageTarget* owner) {
    if (popup == nullptr || popup->GetQMenu() == nullptr) {
        return false;
    }
    QMenu* menu = popup->GetQMenu();
    QPoint at(x, y);
    if ((flags & TPM_BOTTOMALIGN) != 0) {
        // With y = 500 and a height of 120, the top edge goes to 380.
        at.ry() -= menu->sizeHint().height();
    }
    // Blocks in a nested event loop, so the popup must stay alive until it returns; null means it
    // was dismissed.
    QAction* chosen = menu->exec(at);
    if (chosen == nullptr) {
        return false;
    }
    const int id = CommandIdOf(chosen);
    if (id <= 0) {
        return false;
    }
    if (owner != nullptr) {
        // The high word stays 0 for ids up to 65535, which equals BN_CLICKED, so a handler sees
        // the command much like a button click.
        owner->SendMessage(WM_COMMAND, static_cast<WPARAM>(id), 0);
    }
    return true;
}
