// Keeps the user's speaker volume safe across the program's run: turns the speakers down for the
// run and puts them back, with a durable record (speaker_record.h) in between, so that no way of
// ending the process loses the volume.
//
// Start: RepairLeftover takes the record's lock and the speakers' claim on the sound server
// (speaker_claim.h: one owner per server, whatever the state directory); a second copy of the
// program (either held elsewhere) leaves the record and the speakers alone and says so. A lock or
// claim held by one on its way out (a run putting the speakers back as it ends, a guardian
// repairing) is waited for, kEndingWaitMs at most, and the run then goes on as any other. Then it
// applies what a run that ended without restoring left: the records kept for absent speakers
// first, each on its own, then the current one. A record is applied only where things are still
// as that run left them: one of another machine or sound server (known by its address, not by the
// host's name), or of a later version, is left alone (and this run does not turn the speakers
// down); one whose sink is no longer at the level the run left is dropped (the user set it since);
// one whose sink is absent is kept aside for when it is back, and this run goes on. Only then is
// the speakers' step read, so the saved step is the user's.
//
// Turn-down: the record is written first; when turning down would also silence the capture (no
// redirect in front of the speakers), or the record cannot be written, the speakers are left as
// they are. The sink read then is turned down by its name, and the level left on it is recorded.
// Restore: the lock and the claim say first that this run is ending; then the exact recorded volume
// goes back onto that sink, on the session's sound server whatever the default is by then, whatever
// its level is and whatever the server's identity looks like by then; the record is removed; when
// that sink is absent the record stays for the next start. Then the lock and the claim are let go,
// so that a copy started meanwhile goes on at once. A claim superseded during the run (an older
// copy's claim came back after a sound-server restart, saying that copy turned the speakers down)
// restores nothing: the older copy owns the speakers and puts them back itself; the record is
// dropped. When the process ends through exit()
// while the speakers are down (the display connection lost), an exit handler restores them; when
// it ends without that (killed, crashed, _exit), the guardian (speaker_guardian.h) does, through
// RepairAfterEnd.
//
// Each thing done to the user's sound is said in one line through the report function (stderr in
// the program).
//
// Threads: main thread only; the exit handler runs on the thread that calls exit().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/speaker_record.h"
#include "platform/audio/speaker_claim.h"
#include "platform/audio/speaker_state.h"

// What the keeper does to the speakers; the program's is the session's sound server.
class ISpeakerDevice {
public:
    virtual ~ISpeakerDevice() = default;
    // The claim on the server, held by the device from Claimed on (speaker_claim.h).
    virtual platform::ClaimOutcome Claim(long* holder, long endedProcess) = 0;
    // The claim held has been superseded by an older one since (`holder`: its process).
    virtual bool ClaimSuperseded(long* holder) = 0;
    // The claim held says its run has turned the speakers down.
    virtual void MarkClaimDown() = 0;
    // The claim held says its run is ending; then, with ReleaseClaim, it goes.
    virtual void EndClaim() = 0;
    virtual void ReleaseClaim() = 0;
    virtual bool ReadState(platform::SpeakerState* state) = 0;
    // `dropOwnRedirects`: also undo this process's own redirects (it is about to end);
    // `endedProcess` (0: none): that process's redirects count as left behind (it has ended, even
    // when it is not reaped yet).
    virtual platform::RestoreOutcome Restore(const platform::SpeakerState& state, bool dropOwnRedirects,
                                             long endedProcess) = 0;
    virtual bool TurningDownSilencesCapture(const std::string& sink) = 0;
    virtual bool GetStep(std::uint32_t& step) = 0;
    // Steps the sink named `sink` to `step`; `left` gets its volume then. False when not set.
    virtual bool TurnDown(const std::string& sink, std::uint32_t step, std::vector<std::uint32_t>* left) = 0;
};

class CRealSpeakerDevice final : public ISpeakerDevice {
public:
    platform::ClaimOutcome Claim(long* holder, long endedProcess) override;
    bool ClaimSuperseded(long* holder) override;
    void MarkClaimDown() override;
    void EndClaim() override;
    void ReleaseClaim() override;
    bool ReadState(platform::SpeakerState* state) override;
    platform::RestoreOutcome Restore(const platform::SpeakerState& state, bool dropOwnRedirects,
                                     long endedProcess) override;
    bool TurningDownSilencesCapture(const std::string& sink) override;
    bool GetStep(std::uint32_t& step) override;
    bool TurnDown(const std::string& sink, std::uint32_t step, std::vector<std::uint32_t>* left) override;

private:
    std::unique_ptr<platform::SpeakerClaim> m_claim;
};

class CSpeakerKeeper {
public:
    using Report = std::function<void(const std::string& line)>;

    // `device` is not owned and must outlive the keeper. `report` null: lines go to stderr.
    CSpeakerKeeper(ISpeakerDevice& device, std::string stateDirectory, Report report = nullptr);
    ~CSpeakerKeeper();
    CSpeakerKeeper(const CSpeakerKeeper&) = delete;
    CSpeakerKeeper& operator=(const CSpeakerKeeper&) = delete;

    // How long a start waits for a lock or claim held by one on its way out.
    static constexpr unsigned kEndingWaitMs = 5000;

    void RepairLeftover();
    // The guardian's repair once the program's process `program` has ended (speaker_guardian.h):
    // waits a moment for that process's lock to go, and treats its redirects as left behind.
    void RepairAfterEnd(long program);
    // The speakers' current step; false (step untouched) when it cannot be read or the speakers
    // are not this run's to change (another copy owns them, a record is left alone).
    bool ReadStep(std::uint32_t& step);
    // The first call after ReadStep turns the speakers down to `step`; the next ends the run's
    // care: it puts them back and lets the lock and the claim go.
    void SetStep(std::uint32_t step);

    bool IsDown() const { return m_down; }

private:
    struct ExitHook;
    static void OnExit(int status, void* hook);
    // False when another copy holds the claim (said), or no server answers.
    bool TakeClaim();
    // The record `name` (the current one, or one kept aside).
    void Repair(const std::string& name);
    void TurnDown(std::uint32_t step);
    // The exact recorded volume back onto the recorded sink (the step is not needed for that).
    void Restore(bool atExit);
    // The run's end: says it is ending, restores, lets the lock and the claim go.
    void End();
    void Say(const std::string& line);

    ISpeakerDevice& m_device;
    CSpeakerRecord m_record;
    Report m_report;
    long m_endedProcess = 0;
    bool m_repaired = false;
    bool m_locked = false;
    bool m_ownedElsewhere = false;  // another copy holds the claim on the server
    bool m_recordLeft = false;      // a record this run must not replace is in the current slot
    bool m_haveState = false;
    bool m_turnDownTried = false;
    bool m_down = false;
    bool m_ended = false;
    platform::SpeakerState m_state;
    ExitHook* m_exitHook = nullptr;  // owned by the exit handler once registered
};
