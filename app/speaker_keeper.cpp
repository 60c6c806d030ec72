#include "app/speaker_keeper.h"

#include <cstdio>
#include <cstdlib>

#include "app/speaker_volume.h"
#include "platform/clock.h"
#include "platform/log.h"

using platform::ClaimOutcome;
using platform::RestoreOutcome;
using platform::SpeakerState;

namespace {

std::string Percent(const std::vector<std::uint32_t>& volume) {
    return std::to_string(platform::VolumePercent(volume)) + " %";
}

std::string Percent(const SpeakerState& state) {
    return Percent(state.volume);
}

}  // namespace

ClaimOutcome CRealSpeakerDevice::Claim(long* holder, long endedProcess) {
    if (m_claim != nullptr) {
        return ClaimOutcome::Claimed;
    }
    return platform::ClaimSpeakers(&m_claim, holder, endedProcess);
}

bool CRealSpeakerDevice::ClaimSuperseded(long* holder) {
    return m_claim != nullptr && m_claim->Superseded(holder);
}

void CRealSpeakerDevice::MarkClaimDown() {
    if (m_claim != nullptr) {
        m_claim->MarkDown();
    }
}

void CRealSpeakerDevice::EndClaim() {
    if (m_claim != nullptr) {
        m_claim->MarkEnding();
    }
}

void CRealSpeakerDevice::ReleaseClaim() {
    m_claim.reset();
}

bool CRealSpeakerDevice::ReadState(SpeakerState* state) {
    return platform::ReadSpeakerState(state);
}

RestoreOutcome CRealSpeakerDevice::Restore(const SpeakerState& state, bool dropOwnRedirects,
                                           long endedProcess) {
    return platform::RestoreSpeakerState(state, dropOwnRedirects, endedProcess);
}

bool CRealSpeakerDevice::TurningDownSilencesCapture(const std::string& sink) {
    return platform::TurningDownSilencesCapture(sink);
}

bool CRealSpeakerDevice::GetStep(std::uint32_t& step) {
    return GetSpeakerVolumeStep(step);
}

bool CRealSpeakerDevice::TurnDown(const std::string& sink, std::uint32_t step, std::vector<std::uint32_t>* left) {
    return platform::TurnSpeakersDown(sink, step, left);
}

// Lives from the turn-down to the process's end (the exit handler deletes it); `keeper` is null
// once the keeper is gone.
struct CSpeakerKeeper::ExitHook {
    CSpeakerKeeper* keeper;
};

CSpeakerKeeper::CSpeakerKeeper(ISpeakerDevice& device, std::string stateDirectory, Report report)
    : m_device(device), m_record(std::move(stateDirectory)), m_report(std::move(report)) {}

CSpeakerKeeper::~CSpeakerKeeper() {
    if (m_exitHook != nullptr) {
        m_exitHook->keeper = nullptr;
    }
}

void CSpeakerKeeper::Say(const std::string& line) {
    if (m_report) {
        m_report(line);
    } else {
        platform::LogLine(platform::LogPriority::Notice, line);
    }
}

void CSpeakerKeeper::RepairLeftover() {
    if (m_repaired) {
        return;
    }
    m_repaired = true;
    std::string error;
    const bool guardian = m_endedProcess != 0;
    // The guardian waits for the ended program's lock, which goes with its other descriptors, maybe
    // just after the guardian's pipe; a start waits for a holder on its way out.
    const unsigned waitMs = guardian ? 2000 : kEndingWaitMs;
    const auto as = guardian ? CSpeakerRecord::Holder::Guardian : CSpeakerRecord::Holder::Program;
    switch (m_record.Acquire(&error, waitMs, m_endedProcess, as)) {
        case CSpeakerRecord::Lock::Held:
            m_locked = true;
            break;
        case CSpeakerRecord::Lock::HeldByAnother:
            if (!guardian) {  // the guardian of a run that never had the speakers says nothing
                Say("another instance of the program is running; the speakers are left to it");
            }
            return;
        case CSpeakerRecord::Lock::Unavailable:
            if (!guardian) {  // the program has said so at its start
                Say(error + "; the speakers will not be turned down");
            }
            return;
    }
    if (!guardian && !TakeClaim()) {
        return;
    }
    for (const std::string& aside : m_record.AsideRecords()) {
        Repair(aside);
    }
    Repair(CSpeakerRecord::kCurrent);
}

bool CSpeakerKeeper::TakeClaim() {
    constexpr unsigned kClaimLookMs = 100;
    long holder = 0;
    ClaimOutcome claim = m_device.Claim(&holder, 0);
    // A claim of a run that is putting the speakers back goes in a moment: this run waits for it
    // rather than leave the speakers to a copy that is ending.
    for (unsigned waited = 0; claim == ClaimOutcome::HeldByEnding && waited < kEndingWaitMs; waited += kClaimLookMs) {
        platform::Sleep(kClaimLookMs);
        claim = m_device.Claim(&holder, 0);
    }
    if (claim == ClaimOutcome::HeldByAnother || claim == ClaimOutcome::HeldByEnding) {
        m_ownedElsewhere = true;
        Say("another copy of the program (process " + std::to_string(holder) +
            ") looks after the speakers on this sound server; they are left to it");
        return false;
    }
    return true;
}

void CSpeakerKeeper::Repair(const std::string& name) {
    const bool current = name == CSpeakerRecord::kCurrent;
    SpeakerState leftover;
    std::string error;
    switch (m_record.Read(&leftover, &error, name)) {
        case CSpeakerRecord::Found::Nothing:
            return;
        case CSpeakerRecord::Found::Corrupt:
            Say(error);
            return;
        case CSpeakerRecord::Found::Later:
            m_recordLeft = m_recordLeft || current;
            Say(error + "; it is left alone, and so are the speakers");
            return;
        case CSpeakerRecord::Found::Record:
            break;
    }
    const std::string machine = LocalMachineId();
    if (!leftover.machine.empty() && leftover.machine != machine) {
        m_recordLeft = m_recordLeft || current;
        Say("the speaker record in " + m_record.Directory() + " is another machine's (" + leftover.machine +
            "); it is left alone, and so are the speakers");
        return;
    }
    const std::string who = m_endedProcess != 0 ? "the program" : "an earlier run";
    switch (m_device.Restore(leftover, false, m_endedProcess)) {
        case RestoreOutcome::Restored:
            m_record.Remove(name);
            Say("restored the speakers (" + leftover.sink + ") to " + Percent(leftover) +
                (m_endedProcess != 0 ? ": the program ended without restoring them"
                                     : ", left turned down by an earlier run"));
            break;
        case RestoreOutcome::ChangedSince:
            m_record.Remove(name);
            Say("the speakers (" + leftover.sink + ") were set since " + who +
                " turned them down; they stay as set, and its record of " + Percent(leftover) + " is dropped");
            break;
        case RestoreOutcome::OtherServer:
            m_recordLeft = m_recordLeft || current;
            Say("the speaker record in " + m_record.Directory() + " is of another sound server (" + leftover.server +
                "); it is left alone, and so are the speakers");
            break;
        case RestoreOutcome::SinkAbsent:
            if (current && m_record.SetAside(leftover.sink)) {
                Say("the speakers " + who + " left turned down (" + leftover.sink + ", " + Percent(leftover) +
                    ") are absent; they will be restored at a start when they are back");
            } else if (current) {
                m_recordLeft = true;
                Say("the speakers " + who + " left turned down (" + leftover.sink +
                    ") are absent and their record cannot be kept aside; the speakers are left alone");
            }
            break;
        case RestoreOutcome::NoServer:
            m_recordLeft = m_recordLeft || current;
            Say("no sound server: the speakers " + who + " left turned down (" + leftover.sink +
                ") are not restored yet");
            break;
    }
}

void CSpeakerKeeper::RepairAfterEnd(long program) {
    m_endedProcess = program;
    RepairLeftover();
}

bool CSpeakerKeeper::ReadStep(std::uint32_t& step) {
    RepairLeftover();
    if (!m_locked || m_ownedElsewhere || m_recordLeft) {
        return false;
    }
    std::uint32_t current = 0;
    if (!m_device.GetStep(current)) {
        return false;
    }
    m_haveState = m_device.ReadState(&m_state);
    m_state.machine = LocalMachineId();
    m_state.left.clear();
    step = current;
    return true;
}

void CSpeakerKeeper::SetStep(std::uint32_t step) {
    if (!m_turnDownTried) {
        m_turnDownTried = true;
        TurnDown(step);
    } else {
        End();
    }
}

void CSpeakerKeeper::End() {
    if (m_ended) {
        return;
    }
    m_ended = true;
    // A copy that starts meanwhile waits for this run's lock and claim instead of leaving the
    // speakers to it; both go as soon as the speakers are back.
    const bool owner = m_locked && !m_ownedElsewhere;
    if (owner) {
        m_record.SetHolder(CSpeakerRecord::Holder::Ending);
        m_device.EndClaim();
    }
    Restore(false);
    if (owner) {
        m_device.ReleaseClaim();
    }
    m_record.Release();
    m_locked = false;
}

void CSpeakerKeeper::TurnDown(std::uint32_t step) {
    if (!m_locked || !m_haveState) {
        return;
    }
    if (m_device.TurningDownSilencesCapture(m_state.sink)) {
        Say("no redirect in front of the speakers (" + m_state.sink +
            "): they are not turned down, so that the stream keeps its level");
        return;
    }
    std::string error;
    if (!m_record.Write(m_state, &error)) {
        Say(error + "; the speakers are not turned down");
        return;
    }
    if (m_exitHook == nullptr) {
        m_exitHook = new ExitHook{this};
        if (::on_exit(&CSpeakerKeeper::OnExit, m_exitHook) != 0) {
            delete m_exitHook;
            m_exitHook = nullptr;
        }
    }
    m_down = true;
    std::vector<std::uint32_t> left;
    if (!m_device.TurnDown(m_state.sink, step, &left)) {
        Say("the speakers (" + m_state.sink + ") could not be turned down");
        return;
    }
    // A copy that claims while this run's claim is away (the server restarting) is superseded once
    // it is back: this run has the speakers from before.
    m_device.MarkClaimDown();
    // Recorded too, so that a later repair can tell whether the user set the speakers since.
    m_state.left = left;
    if (!m_record.Write(m_state, &error)) {
        Say(error);
    }
    Say("turned the speakers (" + m_state.sink + ") down from " + Percent(m_state) + " while streaming");
}

void CSpeakerKeeper::Restore(bool atExit) {
    if (!m_down) {
        return;
    }
    m_down = false;
    long holder = 0;
    if (m_device.ClaimSuperseded(&holder)) {
        // A copy whose claim is older (it was back only after this run had claimed: the sound server
        // restarted) has the speakers from before, and puts them back itself at its end.
        m_record.Remove();
        Say("another copy of the program (process " + std::to_string(holder) +
            "), started before this one, looks after the speakers on this sound server; they are left to it");
        return;
    }
    // The run's own end restores whatever the level is by now (a sound server restarted meanwhile
    // has reset it); only a later repair asks whether the user set the speakers since. It restores
    // on the session's server, which is the one it turned down, whatever that server's identity
    // looks like by now.
    SpeakerState state = m_state;
    state.left.clear();
    state.server.clear();
    switch (m_device.Restore(state, atExit, 0)) {
        case RestoreOutcome::Restored:
        case RestoreOutcome::ChangedSince:
            m_record.Remove();
            Say("restored the speakers (" + m_state.sink + ") to " + Percent(m_state));
            break;
        case RestoreOutcome::SinkAbsent:
            Say("the speakers (" + m_state.sink + ") are absent; their volume (" + Percent(m_state) +
                ") will be restored at the next start");
            break;
        case RestoreOutcome::NoServer:
        case RestoreOutcome::OtherServer:
            Say("no sound server: the speakers (" + m_state.sink + ") will be restored to " + Percent(m_state) +
                " at the next start");
            break;
    }
}

void CSpeakerKeeper::OnExit(int /*status*/, void* hook) {
    auto* exitHook = static_cast<ExitHook*>(hook);
    if (exitHook->keeper != nullptr) {
        exitHook->keeper->m_exitHook = nullptr;
        exitHook->keeper->Restore(true);
    }
    delete exitHook;
}
