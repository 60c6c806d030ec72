// The durable record of what the program changed on the speakers, so that a run that ends without
// putting them back (killed, crashed, the session gone) is mended by its guardian or the next start.
//
// The record is the file "speakers" in the state directory ($XDG_STATE_HOME/sonvelle, by default
// ~/.local/state/sonvelle). It is written before the speakers are first changed, atomically (a
// temporary file, fsync, rename, fsync of the directory), and removed once they are restored. The
// lock file "speakers.lock" beside it is held (flock) by the running instance for as long as this
// object lives; the kernel drops it when the process ends, however it ends. So a record found by
// an instance that got the lock was left by a process that no longer runs, and an instance that
// cannot get the lock knows another one runs and leaves the record (and the speakers) alone (on a
// file system without locks the claim on the sound server does that alone). A
// record whose speakers were absent is kept aside as "speakers.absent" until they are back.
//
// The directory must belong to the user and be writable by no one else; every file in it is
// reached through the directory's descriptor without following links, and the temporary file is
// created anew (O_EXCL), so nothing planted there is written through.
//
// The text format, one "key=value" a line after a header line:
//   sonvelle-speakers 1
//   sink=<name>  volume=<v0> <v1> ...  default=<name>  redirect=<name> (any number)
//   server=<user@host address>  machine=<machine id>  left=<v0> <v1> ... (the level the program set)
// Keys this version does not know are skipped; a header of a later version is not read.
//
// Threads: one thread at a time (the main thread in the program). Owns its descriptors.
#pragma once

#include <optional>
#include <string>

#include "platform/audio/speaker_state.h"

std::string FormatSpeakerRecord(const platform::SpeakerState& state);
// Nothing when the text is not a complete record of this version.
std::optional<platform::SpeakerState> ParseSpeakerRecord(const std::string& text);
// The text starts with the header of a later version of the record.
bool IsLaterSpeakerRecord(const std::string& text);

// This machine's id (/etc/machine-id), empty when it has none.
std::string LocalMachineId();

class CSpeakerRecord {
public:
    // $XDG_STATE_HOME/sonvelle, else $HOME/.local/state/sonvelle; empty when neither is set.
    static std::string DefaultDirectory();

    explicit CSpeakerRecord(std::string directory) : m_dir(std::move(directory)) {}
    ~CSpeakerRecord();
    CSpeakerRecord(const CSpeakerRecord&) = delete;
    CSpeakerRecord& operator=(const CSpeakerRecord&) = delete;

    enum class Lock { Held, HeldByAnother, Unavailable };
    // Creates the directory and takes the lock, waiting up to `waitMs` for another holder to let go.
    // Unavailable: the directory or the lock file cannot be made, or the directory is not safe
    // (another user's, writable by others); `error` says why.
    Lock Acquire(std::string* error, unsigned waitMs = 0);

    // Which record: the current one, or the one kept aside for absent speakers.
    enum class Slot { Current, Absent };
    enum class Found { Nothing, Record, Corrupt, Later };
    // Lock held. Corrupt: unreadable or incomplete; it has been set aside ("speakers.corrupt") and
    // `error` says why. Later: written by a later version; left where it is.
    Found Read(platform::SpeakerState* state, std::string* error, Slot slot = Slot::Current);
    // Lock held. False with `error` when the record could not be made durable (nothing is left half-written).
    bool Write(const platform::SpeakerState& state, std::string* error);
    // Lock held. Moves the current record into the Absent slot (replacing what was there).
    bool SetAside();
    void Remove(Slot slot = Slot::Current);

    const std::string& Directory() const { return m_dir; }

private:
    static const char* Name(Slot slot) { return slot == Slot::Current ? "speakers" : "speakers.absent"; }
    void SyncDirectory() const;

    std::string m_dir;
    int m_dirFd = -1;
    int m_lockFd = -1;
};
