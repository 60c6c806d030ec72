// The durable record of what the program changed on the speakers, so that a run that ends without
// putting them back (killed, crashed, the session gone) is mended by its guardian or the next start.
//
// The record is the file "speakers" in the state directory ($XDG_STATE_HOME/sonvelle, by default
// ~/.local/state/sonvelle). It is written before the speakers are first changed, atomically (a
// temporary file, fsync, rename, fsync of the directory), and removed once they are restored. The
// lock file "speakers.lock" beside it is held (flock) by the running instance until Release or
// until this object goes; the kernel drops it when the process ends, however it ends. So a record
// found by an instance that got the lock was left by a process that no longer runs, and an
// instance that cannot get the lock knows another one runs and leaves the record (and the
// speakers) alone (on a file system without locks the claim on the sound server does that alone).
// The holder writes who it is into the lock file ("<pid> program", "<pid> ending" once its run is
// putting the speakers back, "<pid> guardian"), so that a start that meets a holder on its way out
// (a run ending, a guardian repairing) waits for it instead of taking it for a running copy.
//
// A record whose speakers were absent is kept aside until they are back, each in a file of its own
// ("speakers.absent.<sink>", the sink's name with every character but letters, digits, '_' and '-'
// as %XX; an earlier version's single "speakers.absent" is read too).
//
// The directory must belong to the user and be writable by no one else; every file in it is
// reached through the directory's descriptor without following links, and the temporary file is
// created anew (O_EXCL), so nothing planted there is written through.
//
// The text format, one "key=value" a line after a header line:
//   sonvelle-speakers 1
//   sink=<name>  volume=<v0> <v1> ...  default=<name>  redirect=<name> (any number)
//   address=<the sound server's address>  machine=<machine id>  left=<v0> <v1> ... (the level the
//   program set)
// Keys this version does not know are skipped; a header of a later version is not read. An earlier
// version's "server=<user@host address>" is read as the server's address.
// (The server is named by "address=", not "server=", so that an earlier version, which compares
// "server=" with the host name of the moment, takes a record of this version for its own server's.)
//
// Threads: one thread at a time (the main thread in the program). Owns its descriptors.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

    // Who holds the lock (written into the lock file).
    enum class Holder { Program, Ending, Guardian };
    enum class Lock { Held, HeldByAnother, Unavailable };
    // Creates the directory and takes the lock as `as`. While another holds it, waits up to
    // `waitMs` for it to let go, but only while that one is on its way out (ending, a guardian, or
    // the process `endedProcess`): a running program is not waited for. Unavailable: the directory
    // or the lock file cannot be made, or the directory is not safe (another user's, writable by
    // others); `error` says why.
    Lock Acquire(std::string* error, unsigned waitMs = 0, long endedProcess = 0, Holder as = Holder::Program);
    // Lock held: says who holds it now.
    void SetHolder(Holder as);
    // Lets the lock go (the records stay).
    void Release();

    // The current record's name, and the names of the records kept aside for absent speakers.
    static constexpr const char* kCurrent = "speakers";
    std::vector<std::string> AsideRecords() const;

    enum class Found { Nothing, Record, Corrupt, Later };
    // Lock held. Corrupt: unreadable or incomplete; it has been set aside ("<name>.corrupt") and
    // `error` says why. Later: written by a later version; left where it is.
    Found Read(platform::SpeakerState* state, std::string* error, const std::string& name = kCurrent);
    // Lock held. False with `error` when the record could not be made durable (nothing is left half-written).
    bool Write(const platform::SpeakerState& state, std::string* error);
    // Lock held. Keeps the current record, of the speakers `sink`, aside until they are back, under
    // a name of its own (AsideName, with "~<n>" after it when a record of a sink of that name is
    // kept already): no record kept aside is ever replaced.
    bool SetAside(const std::string& sink);
    void Remove(const std::string& name = kCurrent);

    const std::string& Directory() const { return m_dir; }

    // The name a record kept aside for `sink` has.
    static std::string AsideName(const std::string& sink);

private:
    void SyncDirectory() const;

    std::string m_dir;
    int m_dirFd = -1;
    int m_lockFd = -1;
};
