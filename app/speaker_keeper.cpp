#include "app/speaker_keeper.h"

#include <cstdio>
#include <cstdlib>

#include "app/speaker_volume.h"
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
    // The ended program's lock goes with its other descriptors, maybe just after the guardian's pipe.
    const unsigned waitMs = m_endedProcess != 0 ? 2000 : 0;
    switch (m_record.Acquire(&error, waitMs)) {
        case CSpeakerRecord::Lock::Held:
            m_locked = true;
            break;
        case CSpeakerRecord::Lock::HeldByAnother:
            if (m_endedProcess == 0) {  // the guardian of a run that never had the speakers says nothing
                Say("another instance of the program is running; the speakers are left to it");
            }
            return;
        case CSpeakerRecord::Lock::Unavailable:
            if (m_endedProcess == 0) {  // the program has said so at its start
                Say(error + "; the speakers will not be turned down");
            }
            return;
    }
    if (m_endedProcess == 0) {
        long holder = 0;
        if (m_device.Claim(&holder, 0) == ClaimOutcome::HeldByAnother) {
            m_ownedElsewhere = true;
            Say("another copy of the program (process " + std::to_string(holder) +
                ") looks after the speakers on this sound server; they are left to it");
            return;
        }
    }
    Repair(CSpeakerRecord::Slot::Absent);
    Repair(CSpeakerRecord::Slot::Current);
}

void CSpeakerKeeper::Repair(CSpeakerRecord::Slot slot) {
    const bool current = slot == CSpeakerRecord::Slot::Current;
    SpeakerState leftover;
    std::string error;
    switch (m_record.Read(&leftover, &error, slot)) {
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
            m_record.Remove(slot);
            Say("restored the speakers (" + leftover.sink + ") to " + Percent(leftover) +
                (m_endedProcess != 0 ? ": the program ended without restoring them"
                                     : ", left turned down by an earlier run"));
            break;
        case RestoreOutcome::ChangedSince:
            m_record.Remove(slot);
            Say("the speakers (" + leftover.sink + ") were set since " + who +
                " turned them down; they stay as set, and its record of " + Percent(leftover) + " is dropped");
            break;
        case RestoreOutcome::OtherServer:
            m_recordLeft = m_recordLeft || current;
            Say("the speaker record in " + m_record.Directory() + " is of another sound server (" + leftover.server +
                "); it is left alone, and so are the speakers");
            break;
        case RestoreOutcome::SinkAbsent:
            if (current && m_record.SetAside()) {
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
        Restore(false);
    }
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
    // The run's own end restores whatever the level is by now (a sound server restarted meanwhile
    // has reset it); only a later repair asks whether the user set the speakers since.
    SpeakerState state = m_state;
    state.left.clear();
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
