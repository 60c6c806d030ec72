/*
 * Keeps the boxes in the combo box's item model: an entry has a box when its check state role
 * holds a value, and that value is the only record of it. The delegate makes the list draw the box
 * and also tells where the style puts it. The event filter compares clicks with that place and
 * swallows those that hit, before the list can choose the entry. Clicks and Space both end in
 * Toggle, which updates the model and then calls the owner.
 */
#include "ui/list_checks.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyledItemDelegate>

namespace {

// A plain item delegate whose style options are readable, so that the box's place is the one the
// style draws it at.
class CheckDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // initStyleOption copies the entry's check state into the option, without which the style
    // would reserve no place for a box. It does not set the rectangle, so that is done here.
    QStyleOptionViewItem OptionFor(const QModelIndex& index, const QRect& rect) const {
        QStyleOptionViewItem option;
        option.rect = rect;
        initStyleOption(&option, index);
        return option;
    }
};

}  // namespace

CListChecks::CListChecks(QComboBox* combo, Toggled toggled)
    : QObject(combo), m_combo(combo), m_view(combo->view()), m_toggled(std::move(toggled)) {
    // The list's own delegate draws entries as menu items, which shows no boxes.
    m_combo->setItemDelegate(new CheckDelegate(m_combo));
    // Installed after the list's popup set up its own filter, so this one sees the events first.
    m_view->viewport()->installEventFilter(this);
    // Mouse events arrive at the viewport and key presses at the view itself, hence two filters.
    m_view->installEventFilter(this);
}

void CListChecks::SetCheck(int index, bool checked) {
    auto* model = qobject_cast<QStandardItemModel*>(m_combo->model());
    // The items are reached through QStandardItemModel, the model a QComboBox has by default; with
    // another model, or an index out of range, the call does nothing.
    if (model == nullptr || index < 0 || index >= m_combo->count()) {
        return;
    }
    QStandardItem* item = model->item(index);
    item->setCheckable(true);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void CListChecks::SetGreyed(int index, bool greyed) {
    auto* model = qobject_cast<QStandardItemModel*>(m_combo->model());
    if (model == nullptr || index < 0 || index >= m_combo->count()) {
        return;
    }
    QStandardItem* item = model->item(index);
    if (greyed) {
        item->setForeground(m_combo->palette().brush(QPalette::Disabled, QPalette::Text));
    } else {
        // An invalid value clears the role, so the entry follows the palette's text colour again.
        item->setData(QVariant(), Qt::ForegroundRole);
    }
}

bool CListChecks::HasCheck(int index) const {
    return index >= 0 && index < m_combo->count() && m_combo->itemData(index, Qt::CheckStateRole).isValid();
}

bool CListChecks::IsChecked(int index) const {
    return HasCheck(index) && m_combo->itemData(index, Qt::CheckStateRole).toInt() == Qt::Checked;
}

// The cast relies on the delegate the constructor set, so the combo box must not be given another.
// visualRect is in viewport coordinates, as mouse positions are, so no mapping is needed.
QRect CListChecks::CheckRect(int index) const {
    if (!HasCheck(index)) {
        return {};
    }
    const QModelIndex modelIndex = m_combo->model()->index(index, m_combo->modelColumn());
    const auto* delegate = static_cast<const CheckDelegate*>(m_combo->itemDelegate());
    const QStyleOptionViewItem option = delegate->OptionFor(modelIndex, m_view->visualRect(modelIndex));
    QStyle* style = m_view->style() != nullptr ? m_view->style() : QApplication::style();
    return style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, m_view);
}

// The owner is called last because it may rebuild the list, after which `index` can stand for
// another entry.
void CListChecks::Toggle(int index) {
    const bool checked = !IsChecked(index);
    SetCheck(index, checked);
    if (m_toggled) {
        m_toggled(index, checked);
    }
}

bool CListChecks::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_view->viewport()) {
        const QEvent::Type type = event->type();
        // The second press of a quick pair arrives as a double click; taking it as a press lets
        // both clicks turn the box over.
        if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
            type == QEvent::MouseButtonDblClick) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            const QPoint at = mouse->position().toPoint();
            const int index = m_view->indexAt(at).row();
            // Outside the entries the row is -1, for which CheckRect is empty and contains no
            // point.
            const bool onCheck = mouse->button() == Qt::LeftButton && CheckRect(index).contains(at);
            if (type == QEvent::MouseButtonRelease) {
                const bool toggle = onCheck && m_pressedOnCheck;
                m_pressedOnCheck = false;
                if (toggle) {
                    Toggle(index);
                }
                // A release on a box never chooses its entry.
                return onCheck;
            }
            if (onCheck) {
                m_pressedOnCheck = true;
                return true;
            }
        }
        return false;
    }
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const int index = m_view->currentIndex().row();
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier && HasCheck(index)) {
            Toggle(index);
            return true;
        }
    }
    return false;
}
