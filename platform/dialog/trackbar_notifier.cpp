/*
 * Follows a slider through two channels: its signals report steps and drags, while an event filter
 * handles the wheel and notices when a key or mouse button is let go. A step sends its scroll code
 * and sets m_bEndTrackPending; the release that follows sends TB_ENDTRACK and clears it. Messages
 * go to the dialog synchronously, so a handler may already have moved the slider when the next one
 * is built.
 */
#include "platform/dialog/trackbar_notifier.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QAbstractSlider>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QSlider>

CTrackbarNotifier::CTrackbarNotifier(QSlider* slider, CMessageTarget* dialog, int id)
    : QObject(slider), m_pSlider(slider), m_pDialog(dialog), m_id(id) {
    connect(slider, &QAbstractSlider::actionTriggered, this, &CTrackbarNotifier::OnActionTriggered);
    connect(slider, &QAbstractSlider::sliderMoved, this, &CTrackbarNotifier::OnSliderMoved);
    connect(slider, &QAbstractSlider::sliderReleased, this, &CTrackbarNotifier::OnSliderReleased);
    // The filter sees events before the slider does, which the release and wheel handling below
    // depend on.
    slider->installEventFilter(this);
}

void CTrackbarNotifier::HScroll(UINT code, int position) {
    // The code sits in the low word and the position in the high word, cut to 16 bits:
    // TB_THUMBTRACK at 300 gives 0x012C0005, and -1 arrives as 65535. Casting to QWidget* first
    // lets the receiver cast the integer back to that type.
    m_pDialog->SendMessage(WM_HSCROLL, MAKEWPARAM(code, static_cast<UINT>(position)),
                           reinterpret_cast<LPARAM>(static_cast<QWidget*>(m_pSlider)));
}

void CTrackbarNotifier::Notify(UINT code, int position) {
    // Lives on the stack, so a handler may read it only during the call and must not keep the
    // pointer.
    NMTRBTHUMBPOSCHANGING nm;
    nm.hdr.hwndFrom = m_pSlider;
    nm.hdr.idFrom = static_cast<UINT_PTR>(m_id);
    nm.hdr.code = code;
    nm.dwPos = position;
    nm.nReason = static_cast<int>(TB_THUMBTRACK);
    // The header comes first, so the record can be read as either.
    m_pDialog->SendMessage(WM_NOTIFY, static_cast<WPARAM>(m_id), reinterpret_cast<LPARAM>(&nm));
}

void CTrackbarNotifier::OnActionTriggered(int action) {
    // The slider position is already the new one here; its value follows right after.
    const int position = m_pSlider->sliderPosition();
    // The trackbar notification code of each slider action; SliderMove is a drag (sliderMoved) or
    // the wheel (eventFilter), both handled there.
    static constexpr std::pair<int, UINT> kCodes[] = {
        {QAbstractSlider::SliderSingleStepAdd, TB_LINEDOWN},
        {QAbstractSlider::SliderSingleStepSub, TB_LINEUP},
        {QAbstractSlider::SliderPageStepAdd, TB_PAGEDOWN},
        {QAbstractSlider::SliderPageStepSub, TB_PAGEUP},
        {QAbstractSlider::SliderToMinimum, TB_TOP},
        {QAbstractSlider::SliderToMaximum, TB_BOTTOM},
    };
    const auto* code = std::find_if(std::begin(kCodes), std::end(kCodes),
                                    [action](const auto& entry) { return entry.first == action; });
    if (code == std::end(kCodes)) {
        return;
    }
    HScroll(code->second, position);
    // Repeated steps from a held key set this again and again, yet lead to a single TB_ENDTRACK.
    m_bEndTrackPending = true;
}

void CTrackbarNotifier::OnSliderMoved(int position) {
    // The slider emits sliderMoved before its value follows, so the signal's argument is passed on
    // rather than value().
    Notify(TRBN_THUMBPOSCHANGING, position);
    HScroll(TB_THUMBTRACK, position);
}

void CTrackbarNotifier::OnSliderReleased() {
    const int position = m_pSlider->value();
    // Also settles a key step still waiting, so its key release does not send a second
    // TB_ENDTRACK.
    m_bEndTrackPending = false;
    HScroll(TB_THUMBPOSITION, position);
    // Read again because the TB_THUMBPOSITION handler may have changed the value.
    HScroll(TB_ENDTRACK, m_pSlider->value());
}

bool CTrackbarNotifier::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_pSlider) {
        return false;
    }
    switch (event->type()) {
        case QEvent::KeyRelease: {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Auto-repeat produces release events while the key is still down; only the real
            // release ends the move.
            if (!key->isAutoRepeat() && m_bEndTrackPending) {
                m_bEndTrackPending = false;
                HScroll(TB_ENDTRACK, m_pSlider->value());
            }
            return false;
        }
        case QEvent::MouseButtonPress:
            m_bMousePressed = true;
            return false;
        case QEvent::MouseButtonRelease: {
            if (!m_bMousePressed) {
                return false;
            }
            m_bMousePressed = false;
            if (m_pSlider->isSliderDown()) {
                // A drag: let the slider finish it (sliderReleased), then the capture ends.
                m_pSlider->removeEventFilter(this);
                // Returning false instead would let the slider finish after this filter, putting
                // NM_RELEASEDCAPTURE ahead of TB_THUMBPOSITION. Since the event is delivered here,
                // true is returned to keep the slider from getting it twice.
                QCoreApplication::sendEvent(m_pSlider, event);
                m_pSlider->installEventFilter(this);
                Notify(NM_RELEASEDCAPTURE, m_pSlider->value());
                return true;
            }
            if (m_bEndTrackPending) {
                m_bEndTrackPending = false;
                HScroll(TB_ENDTRACK, m_pSlider->value());
            }
            Notify(NM_RELEASEDCAPTURE, m_pSlider->value());
            return false;
        }
        case QEvent::Wheel: {
            const int before = m_pSlider->value();
            // With the filter still installed, the resent event would come straight back to this
            // case and recurse without end.
            m_pSlider->removeEventFilter(this);
            QCoreApplication::sendEvent(m_pSlider, event);
            m_pSlider->installEventFilter(this);
            const int after = m_pSlider->value();
            // The direction is taken from the values: 40 to 43 sends one TB_LINEDOWN with 43, then
            // TB_ENDTRACK. A turn that leaves the value alone, as at the end of the range, sends
            // nothing.
            if (after != before) {
                HScroll(after > before ? TB_LINEDOWN : TB_LINEUP, after);
                HScroll(TB_ENDTRACK, after);
            }
            return true;
        }
        default:
            return false;
    }
}
