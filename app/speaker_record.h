// The durable record of what the program changed on the speakers, so that a run that ends without
// putting them back (killed, crashed, the session gone) is mended by the next start.
//
// The record is the file "speakers" in the state directory ($XDG_STATE_HOME/sonvelle, by default
// ~/.local/state/sonvelle). It is written before the speakers are first changed, atomically (a
// temporary file, fsync, rename, fsync of the directory), and removed once they are restored. The
// lock file "speakers.lock" beside it is held (flock) by the running instance for as long as this
// object lives; the kernel drops it when the process ends, however it ends. So a record found by
// an instance that got the lock was left by a process that no longer runs, and an instance that
// cannot get the lock knows another one runs and leaves the record (and the speakers) alone.
//
// The text format, one "key=value" a line after a header line:
//   sonvelle-speakers 1
//   sink=<name>  volume=<v0> <v1> ...  default=<name>  redirect=<name> (one line each, any number)
//
// Threads: one thread at a time (the main thread in the program). Owns its lock file descriptor.
#pragma once

#include <optional>
#include <string>

#include "platform/audio/speaker_state.h"

std::string FormatSpeakerRecord(const platform::SpeakerState& state);
// Nothing when the text is not a complete record.
std::optional<platform::SpeakerState> ParseSpeakerRecord(const std::string& text);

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
    // Unavailable: the directory or the lock file cannot be made (`error` says why).
    Lock Acquire(std::string* error, unsigned waitMs = 0);

    enum class Found { Nothing, Record, Corrupt };
    // Reads a record. Corrupt: unreadable or incomplete; it has been set aside ("speakers.corrupt")
    // and `error` says why.
    Found Read(platform::SpeakerState* state, std::string* error);
    // Lock held. False with `error` when the record could not be made durable (nothing is left half-written).
    bool Write(const platform::SpeakerState& state, std::string* error);
    void Remove();

    const std::string& Directory() const { return m_dir; }

private:
    std::string Path() const { return m_dir + "/speakers"; }

    std::string m_dir;
    int m_lockFd = -1;
};
