// Turns a QSlider's user input into the notifications a trackbar sends its dialog:
//  - While the thumb is dragged: TRBN_THUMBPOSCHANGING with the new position (reason
//    TB_THUMBTRACK) and WM_HSCROLL TB_THUMBTRACK, for every move.
//  - Releasing a drag: WM_HSCROLL TB_THUMBPOSITION with the final position, then TB_ENDTRACK, then
//    NM_RELEASEDCAPTURE.
//  - Keys (arrows, Page Up/Down, Home, End): WM_HSCROLL with TB_LINEUP/TB_LINEDOWN, TB_PAGEUP/
//    TB_PAGEDOWN, TB_TOP or TB_BOTTOM for each move, and TB_ENDTRACK when the key is released.
//  - A click beside the thumb: TB_PAGEUP/TB_PAGEDOWN for each step, then, when the button is
//    released, TB_ENDTRACK and NM_RELEASEDCAPTURE.
//  - The mouse wheel: TB_LINEUP/TB_LINEDOWN, then TB_ENDTRACK.
// So a drag ends with TB_THUMBPOSITION followed by TB_ENDTRACK, every other move with TB_ENDTRACK
// alone. Positions the program sets send nothing.
//
// Threads: UI thread only. Owned by its slider (child object).
#pragma once

#include <QObject>

#include "platform/dialog/message_target.h"
#include "platform/dialog/win_defs.h"

class QSlider;

class CTrackbarNotifier : public QObject {
    Q_OBJECT

public:
    CTrackbarNotifier(QSlider* slider, CMessageTarget* dialog, int id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnActionTriggered(int action);
    void OnSliderMoved(int position);
    void OnSliderReleased();
    void HScroll(UINT code, int position);
    void Notify(UINT code, int position);

    QSlider* m_pSlider;
    CMessageTarget* m_pDialog;
    int m_id;
    bool m_bEndTrackPending = false;  // a key or page move waits for its TB_ENDTRACK
    bool m_bMousePressed = false;
};
