// The streaming supervisor of one current renderer: keeps it on the stream while the PC plays, stops
// it when the PC falls silent, and starts it again when it stops taking the stream. The control
// point makes one for each renderer its selection makes current (renderer_selection.h) and retires
// it when the renderer no longer is; each runs the supervisor's loop on a thread of its own, so a
// renderer that hangs, refuses, leaves or stops reading never delays, restarts or cuts another.
//
// What is its own: its start, Stop, refusal back-off and stall check (the fields below), and its
// side of the stream server (m_stream: its admission, its stream sessions, whether it takes the
// stream, its delay). What is shared, through the control point: the stream URL's local address,
// the Stop sender, the server restart (made only while no other current renderer streams; otherwise
// this renderer's sessions are ended instead) and the alignment of the Plays of one sound start
// (play_alignment.h): the first supervisor to see the sound begin wakes the others, whose starts are
// due too, so their start sequences go out in parallel.
//
// A start watched (item of its own, after the start sequence): the pause after a start watches the
// renderer take the stream. A start it drops (its stream closes before any audio was read, with none
// other open, or its transport reports STOPPED) is made again at once, up to kQuickRetries times per
// sound start; the next one lets the transport settle before its Play (Play only once
// GetTransportInfo has left TRANSITIONING; without that action, kRetrySettleMs after Stop).
//
// Threads: the supervisor's own thread runs SupervisorThreadProc and everything it calls. The
// control point (discovery or UI thread) makes it, starts its thread, sets its renderer, wakes it,
// retires it and joins it; any thread reads its atomics. m_sequenceLock is held across a start
// sequence (server restart included); lock order: m_sequenceLock, then the control point's m_lock
// (briefly), then a renderer's own lock (inside its actions). Its renderer object is under
// m_rendererLock, held only to copy or swap it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "http/renderer_stream.h"
#include "http/stream_form.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "upnp/media_renderer.h"
#include "upnp/play_alignment.h"

class CUpnpControlPoint;
class IStreamSource;

class CRendererSupervisor {
public:
    using RendererPtr = std::shared_ptr<CMediaRenderer>;

    CRendererSupervisor(CUpnpControlPoint& cp, RendererPtr renderer, std::shared_ptr<CRendererStream> stream,
                        StreamForm form);
    // The thread must have been joined (Join).
    ~CRendererSupervisor();
    CRendererSupervisor(const CRendererSupervisor&) = delete;
    CRendererSupervisor& operator=(const CRendererSupervisor&) = delete;

    const platform::WString& Identity() const { return m_identity; }
    // The object that stands for the renderer now: a search that found it moved or renamed gives it
    // a new one (SetRenderer), and a sequence under way on the old one sends nothing more.
    RendererPtr Renderer() const;
    void SetRenderer(RendererPtr renderer);
    const std::shared_ptr<CRendererStream>& Stream() const { return m_stream; }
    // The form its settings ask for.
    StreamForm Form() const { return m_form; }
    // The form it is sent: the asked one, or the one its Sink list takes instead
    // (CMediaRenderer::StreamFormFor), made if nobody was sent it yet; when that form cannot be
    // served, WAV at its rate. Chosen when its thread starts (before it can join a sound start, so
    // that the Sink list's read never holds the Plays of the others back) and again before each
    // start (the list is read once per renderer; a renderer found again keeps what it read).
    StreamForm SentForm() const { return m_sentForm.load(); }
    // Own thread: chooses the form `renderer` is sent (see SentForm), and makes it if need be.
    StreamForm ChooseSentForm(const RendererPtr& renderer);

    // Control point. Starts the thread unless one runs (an ended one is closed first); false when
    // no thread could be made.
    bool StartThread();
    // No longer current: sends nothing more and its thread ends at its next look.
    void Retire();
    bool Retired() const { return m_bRetired.load(); }
    // Waits for the thread to end (at most the action under way), then closes it. Never under the
    // control point's m_lock.
    void Join();
    // Whether its thread has ended (or none was started); never waits.
    bool ThreadEnded() const;
    // Cuts the pause under way short, so that it looks at once (a search found it, a stop, a sound
    // start elsewhere).
    void Wake();
    // StopStreaming: whatever of a start sequence is still to go is not sent.
    void CancelSequence() { m_stops.fetch_add(1); }
    // Sends its renderer Stop from a helper thread (unless its last word was one already, with
    // `unlessStopped`).
    void StopRenderer(bool unlessStopped = false);

    static std::uint32_t SupervisorThreadEntry(void* parameter);
    std::uint32_t SupervisorThreadProc();
    // m_sequenceLock held: waits for a Stop under way to `renderer`, runs SendStartSequence, and
    // marks the start made or due again.
    bool StartRenderer(const RendererPtr& renderer, bool restartServer);
    // m_sequenceLock held: optionally restarts the HTTP server (or, while another current renderer
    // streams, ends this one's sessions instead), then sends SetAVTransportURI, Stop and Play, with
    // the settle and the Play alignment between. True when the renderer took it. False, with the
    // rest left unsent, as soon as it is no longer this supervisor's to drive, and when it refused
    // (see NoteRefusedStart).
    bool SendStartSequence(const RendererPtr& renderer, bool restartServer);
    // A start the renderer refused (SetAVTransportURI failed in both metadata forms, or Play failed)
    // has not started it: nothing more of that sequence is sent, and the next sequence waits until
    // kRefusedStartRetryMs have passed, unless StartHeldByRefusal lets it go sooner. One line on
    // stderr names the renderer, the action and its error, unless the same refusal was the last one
    // written.
    void NoteRefusedStart(const RendererPtr& renderer, const char* action, platform::HRESULT error);
    // Whether the last refusal still holds `renderer`'s start back: only the same renderer object,
    // only before the retry tick, only while it is at the endpoints it refused at, and, when it gave
    // no answer, only until a search finds it again.
    bool StartHeldByRefusal(const RendererPtr& renderer) const;
    static constexpr std::uint32_t kRefusedStartRetryMs = 5000;
    // The pause after a start, watching it take (see above). True when the renderer dropped it.
    bool WatchStart(const RendererPtr& renderer);
    static constexpr int kQuickRetries = 2;
    static constexpr std::uint32_t kRetrySettleMs = 300;
    // Whether `renderer` is still this supervisor's to drive: current, supervised, the same object,
    // and no StopStreaming since the sequence began.
    bool Driving(const RendererPtr& renderer) const;
    // A pause that Wake, a stop and retirement cut short.
    void Pause(std::uint32_t ms);
    // After a start: only wake-ups from now on cut this pass's pauses short, unless a stop or a
    // retirement came already.
    void KeepWakeupsFromNowOn();

    // 1: to be started on the stream as soon as audio is active; 0: started, the stream is watched.
    std::atomic<std::int32_t> m_bNeedStart{1};
    // When its last start was made (the Play sent) and its EndpointChanges then: a search that finds
    // it without a client starts it again once that start has had time to take, or at once when it
    // moved since. m_bStarting while a sequence is under way: no search re-marks it then.
    std::atomic<std::uint64_t> m_lastStartTick{0};
    std::atomic<std::uint64_t> m_lastStartEndpoints{0};
    std::atomic<bool> m_bStarting{false};
    // Its last word is a Stop (sent or under way), or it was sent nothing yet: a supervisor retired
    // then sends none (a renderer never started may be playing something else).
    std::atomic<bool> m_bStopped{true};
    // The last refused start and the refusal last written to stderr. Own thread, under m_sequenceLock.
    struct RefusedStart {
        std::weak_ptr<CMediaRenderer> renderer;
        std::uint64_t retryTick = 0;
        std::uint64_t endpointChanges = 0;
        std::uint64_t timesFoundAgain = 0;
        bool answered = false;  // it answered with a UPnP fault
    };
    RefusedStart m_refused;
    std::string m_lastRefusal;
    // Starts made again at once since the sound began (own thread).
    int m_quickRetries = 0;
    bool m_bRetrying = false;  // the start being made follows a dropped one (own thread)
    std::mutex m_sequenceLock;
    platform::HANDLE m_hThread = nullptr;  // under m_threadLock
    // Cuts the thread's pauses short. The generation is taken by StartThread before the thread starts
    // and at each pass that is not its last.
    platform::Wakeup m_wakeup;
    std::uint64_t m_generation = 0;

private:
    // Where it reads whether sound plays: the capture's PCM at its sent form's rate, else the
    // capture's own stream.
    IStreamSource& Source() const;

    CUpnpControlPoint& m_cp;
    const platform::WString m_identity;
    const std::shared_ptr<CRendererStream> m_stream;
    const StreamForm m_form;
    std::atomic<StreamForm> m_sentForm;
    mutable std::mutex m_rendererLock;
    RendererPtr m_pRenderer;  // under m_rendererLock
    std::atomic<bool> m_bRetired{false};
    std::atomic<std::uint64_t> m_stops{0};
    std::uint64_t m_sequenceStops = 0;  // m_stops when the sequence under way began (own thread)
    mutable std::mutex m_threadLock;
};
