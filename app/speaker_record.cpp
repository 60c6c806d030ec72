/*
 * Turns a speaker state into key=value text and back, and keeps that text as files in one locked
 * directory, where a later process can find it. Acquire comes first: it opens the directory and
 * lock descriptors, and Read, Write, SetAside and Remove leave the disk alone while the lock
 * descriptor is missing. Write replaces the current record through a temporary file, SetAside
 * renames it to a name built from the sink, and AsideRecords lists such names so that they can be
 * passed to Read and Remove.
 */
#include "app/speaker_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/clock.h"

namespace {

// Must match the number at the end of kHeader: the parser compares the whole header line,
// IsLaterSpeakerRecord only this number.
constexpr unsigned long kVersion = 1;
constexpr const char* kHeader = "sonvelle-speakers 1";

// The parents as they come; the state directory itself is checked by the caller.
bool MakeDirectories(const std::string& path) {
    std::string partial;
    std::istringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') {
        partial = "/";
    }
    while (std::getline(parts, part, '/')) {
        // A leading or doubled slash gives an empty part.
        if (part.empty()) {
            continue;
        }
        partial += part + "/";
        // EEXIST is the usual case for the upper levels: "/a/b" tries "/a/" and then "/a/b/". A
        // plain file in the way also passes here, but the next mkdir or Acquire's O_DIRECTORY open
        // then fails.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// One write may take only part of the text, so each pass goes on from `done`. A return of 0 counts
// as failure, or the loop might never end.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The format has no escapes: a newline inside a value would end its line, and the rest would be
// read as a line of its own.
bool OneLine(const std::string& value) {
    return !value.empty() && value.find('\n') == std::string::npos;
}

bool NoNewline(const std::string& value) {
    return value.find('\n') == std::string::npos;
}

std::string Numbers(const std::vector<std::uint32_t>& values) {
    std::string text;
    for (std::size_t c = 0; c < values.size(); ++c) {
        text += (c > 0 ? " " : "") + std::to_string(values[c]);
    }
    return text;
}

// Channel volumes: 1 to 32 (PA_CHANNELS_MAX) decimal numbers.
bool ParseNumbers(const std::string& value, std::vector<std::uint32_t>* values) {
    std::istringstream numbers(value);
    std::string number;
    values->clear();
    while (numbers >> number) {
        // Nine digits at most, so 999999999 is the largest value and neither stoul nor the cast to
        // 32 bits can overflow. Signs are refused too, as they are not digits.
        if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
            return false;
        }
        values->push_back(static_cast<std::uint32_t>(std::stoul(number)));
    }
    return !values->empty() && values->size() <= 32;
}

std::string ReadText(int fd, bool* readable) {
    std::string text;
    char buffer[4096];
    *readable = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *readable = false;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each block, so the text outgrows the limit by one block at most; exactly
        // 65536 bytes still pass.
        if (text.size() > 65536) {
            *readable = false;
            break;
        }
    }
    return text;
}

// HolderRuns compares the lock file's word with "program", so the two must stay in step.
const char* HolderWord(CSpeakerRecord::Holder as) {
    switch (as) {
        case CSpeakerRecord::Holder::Ending:
            return "ending";
        case CSpeakerRecord::Holder::Guardian:
            return "guardian";
        case CSpeakerRecord::Holder::Program:
            break;
    }
    return "program";
}

// Whether the lock's holder, as its lock file says, is a program that runs (and so is not waited
// for): neither on its way out nor `endedProcess`, and alive. What cannot be read (a holder that
// has not written yet) counts as on its way out: waiting a moment more costs little.
bool HolderRuns(int fd, long endedProcess) {
    char text[64] = {};
    // One byte less than the zeroed buffer, so that sscanf always finds an end. pread leaves the
    // descriptor's position alone.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    char word[16] = {};
    if (n <= 0 || std::sscanf(text, "%ld %15s", &pid, word) != 2 || pid <= 0) {
        return false;
    }
    // Signal 0 delivers nothing and only checks that the process exists. EPERM also means it
    // exists, under another user.
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return std::strcmp(word, "program") == 0 && pid != endedProcess && alive;
}

constexpr const char* kAsidePrefix = "speakers.absent";
constexpr const char* kCorruptSuffix = ".corrupt";

}  // namespace

std::string FormatSpeakerRecord(const platform::SpeakerState& state) {
    std::string text = std::string(kHeader) + "\nsink=" + state.sink + "\nvolume=" + Numbers(state.volume) +
                       "\ndefault=" + state.defaultSink + "\n";
    // One line each, in order; the parser appends them again, so order and duplicates survive the
    // round trip.
    for (const std::string& redirect : state.redirects) {
        text += "redirect=" + redirect + "\n";
    }
    if (!state.server.empty()) {
        text += "address=" + state.server + "\n";
    }
    if (!state.machine.empty()) {
        text += "machine=" + state.machine + "\n";
    }
    if (!state.left.empty()) {
        text += "left=" + Numbers(state.left) + "\n";
    }
    return text;
}

std::optional<platform::SpeakerState> ParseSpeakerRecord(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) {
        return std::nullopt;
    }
    platform::SpeakerState state;
    bool haveVolume = false;
    bool haveDefault = false;
    while (std::getline(lines, line)) {
        // Only the first '=' splits, so a value may itself contain one. A line without any, even a
        // blank one, makes the whole record invalid.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            return std::nullopt;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "sink") {
            state.sink = value;
        } else if (key == "default") {
            state.defaultSink = value;
            // An empty default is valid, so its presence needs a flag of its own; an empty sink is
            // not, and the value itself is tested below.
            haveDefault = true;
        } else if (key == "redirect") {
            state.redirects.push_back(value);
        } else if (key == "address") {
            state.server = value;
        } else if (key == "server") {
            // "address" wins in either order: read earlier, it makes this test fail; read later,
            // it overwrites the value set here.
            if (state.server.empty()) {
                state.server = value;  // an earlier version's "user@host address"
            }
        } else if (key == "machine") {
            state.machine = value;
        } else if (key == "volume") {
            haveVolume = ParseNumbers(value, &state.volume);
            if (!haveVolume) {
                return std::nullopt;
            }
        } else if (key == "left") {
            if (!ParseNumbers(value, &state.left)) {
                return std::nullopt;
            }
        }
        // Unknown keys are left for later versions.
    }
    if (state.sink.empty() || !haveVolume || !haveDefault) {
        return std::nullopt;
    }
    return state;
}

bool IsLaterSpeakerRecord(const std::string& text) {
    const std::string prefix = "sonvelle-speakers ";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::size_t end = text.find('\n');
    const std::string version = text.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
    // At most eight digits, so stoul cannot throw. "sonvelle-speakers 2" is later,
    // "sonvelle-speakers 1" is not, and a number with anything after it on the line does not
    // count.
    return !version.empty() && version.size() < 9 && version.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(version) > kVersion;
}

std::string LocalMachineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        bool readable = false;
        std::string id = ReadText(fd, &readable);
        ::close(fd);
        id = id.substr(0, id.find('\n'));
        // An unreadable, empty or overlong id sends the loop on to the second path.
        if (readable && !id.empty() && id.size() <= 64) {
            return id;
        }
    }
    return {};
}

std::string CSpeakerRecord::DefaultDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over in favour of HOME, since its meaning would change
    // with the working directory.
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/sonvelle";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/sonvelle";
    }
    return {};
}

CSpeakerRecord::~CSpeakerRecord() {
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
    }
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
}

// The directory is opened and checked only while m_dirFd is unset, and that descriptor outlives
// Release. A call with the lock already held returns at once and leaves the holder's word as it
// was, even if `as` differs; SetHolder changes it.
CSpeakerRecord::Lock CSpeakerRecord::Acquire(std::string* error, unsigned waitMs, long endedProcess, Holder as) {
    if (m_lockFd >= 0) {
        return Lock::Held;
    }
    if (m_dirFd < 0) {
        if (m_dir.empty() || !MakeDirectories(m_dir)) {
            *error = "cannot make the state directory " + (m_dir.empty() ? std::string("(no HOME)") : m_dir) +
                     ": " + std::strerror(errno);
            return Lock::Unavailable;
        }
        const int dir = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The facts come from the open descriptor, not the path, so the directory checked is the
        // one used afterwards. Mode 0755 passes, 0770 does not.
        struct stat facts {};
        if (dir < 0 || ::fstat(dir, &facts) != 0) {
            *error = "cannot open the state directory " + m_dir + ": " + std::strerror(errno);
            if (dir >= 0) {
                ::close(dir);
            }
            return Lock::Unavailable;
        }
        if (facts.st_uid != ::geteuid() || (facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            ::close(dir);
            *error = "the state directory " + m_dir + " belongs to another user or is writable by others";
            return Lock::Unavailable;
        }
        // Stored only once the checks have passed, so a refused directory is examined anew by the
        // next Acquire.
        m_dirFd = dir;
    }
    const int fd = ::openat(m_dirFd, "speakers.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open " + m_dir + "/speakers.lock: " + std::strerror(errno);
        return Lock::Unavailable;
    }
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    // With `waitMs` 0 there is just the one attempt above. Otherwise the wait goes in steps of 10
    // ms, so 25 allows three sleeps (at 0, 10 and 20), and the holder is looked at again before
    // each.
    for (unsigned waited = 0; locked != 0 && errno == EWOULDBLOCK && waited < waitMs && !HolderRuns(fd, endedProcess);
         waited += 10) {
        platform::Sleep(10);
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (locked != 0 && (errno == ENOLCK || errno == EOPNOTSUPP)) {
        // A file system without locks: copies of the program are still kept apart by their claim
        // on the sound server (speaker_claim.h).
        locked = 0;
    }
    if (locked != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return Lock::HeldByAnother;
        }
        *error = "cannot lock " + m_dir + "/speakers.lock: " + std::strerror(err);
        return Lock::Unavailable;
    }
    // Set before SetHolder, which does nothing without it.
    m_lockFd = fd;
    SetHolder(as);
    return Lock::Held;
}

// Writes through the descriptor that has the lock, for example "4321 ending". A start that reads
// between the cut and the write finds no text, which HolderRuns takes as a holder not to give up
// on yet.
void CSpeakerRecord::SetHolder(Holder as) {
    if (m_lockFd < 0) {
        return;
    }
    const std::string text = std::to_string(::getpid()) + " " + HolderWord(as) + "\n";
    // Shorter than any earlier text would leave that one's end behind: cut the file first.
    if (::ftruncate(m_lockFd, 0) == 0 && ::pwrite(m_lockFd, text.data(), text.size(), 0) < 0) {
        // Who holds the lock is a courtesy to the next start; the lock itself holds.
    }
}

// The lock belongs to the open descriptor, so closing it lets go. The -1 makes the operations that
// need the lock refuse and keeps the destructor from closing it twice.
void CSpeakerRecord::Release() {
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
    }
}

CSpeakerRecord::Found CSpeakerRecord::Read(platform::SpeakerState* state, std::string* error,
                                           const std::string& name) {
    // Nothing therefore also means that the lock is not held; `state` and `error` stay untouched
    // in both cases.
    if (m_lockFd < 0) {
        return Found::Nothing;
    }
    const std::string path = m_dir + "/" + name;
    const int fd = ::openat(m_dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return Found::Nothing;
    }
    // Kept for the message below, since the calls in between may change errno.
    const int openError = errno;
    bool readable = false;
    std::string text;
    if (fd >= 0) {
        text = ReadText(fd, &readable);
        ::close(fd);
    }
    std::optional<platform::SpeakerState> parsed;
    if (readable) {
        parsed = ParseSpeakerRecord(text);
    }
    if (parsed) {
        *state = std::move(*parsed);
        return Found::Record;
    }
    // Must come before the renaming below: a later version's header fails the parser too, and that
    // record would be set aside as corrupt.
    if (readable && IsLaterSpeakerRecord(text)) {
        *error = "the speaker record " + path + " was written by a later version of the program";
        return Found::Later;
    }
    const std::string aside = name + kCorruptSuffix;
    // A plain rename replaces an earlier ".corrupt" file of the same name, so only the newest is
    // kept.
    const bool setAside = ::renameat(m_dirFd, name.c_str(), m_dirFd, aside.c_str()) == 0;
    *error = (readable ? "the speaker record " + path + " is not a valid record"
                       : "the speaker record " + path + " cannot be read: " +
                             std::strerror(fd < 0 ? openError : EFBIG)) +
             (setAside ? "; set aside as " + m_dir + "/" + aside : "");
    return Found::Corrupt;
}

bool CSpeakerRecord::Write(const platform::SpeakerState& state, std::string* error) {
    if (m_lockFd < 0) {
        *error = "the state directory is not locked";
        return false;
    }
    // The parser turns down a record without a sink or a volume, so such a state is refused before
    // the current record is touched.
    if (!OneLine(state.sink) || state.volume.empty() || !NoNewline(state.defaultSink) ||
        !NoNewline(state.server) || !NoNewline(state.machine)) {
        *error = "the speakers' state cannot be recorded";
        return false;
    }
    const char* temp = "speakers.tmp";
    // Whatever is there (a leftover, or a link planted to have it written through) goes first.
    ::unlinkat(m_dirFd, temp, 0);
    const int fd = ::openat(m_dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + m_dir + "/" + temp + ": " + std::strerror(errno);
        return false;
    }
    // The contents must reach the disk before the rename, or a power cut could leave the record's
    // name on an empty or partial file.
    const bool written = WriteAll(fd, FormatSpeakerRecord(state)) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    // Both names are in the same directory, so the rename swaps the file in one step: a reader
    // finds the old record or the new one.
    if (!written || ::renameat(m_dirFd, temp, m_dirFd, kCurrent) != 0) {
        *error = "cannot write " + m_dir + "/speakers: " + std::strerror(written ? errno : err);
        ::unlinkat(m_dirFd, temp, 0);
        return false;
    }
    SyncDirectory();
    return true;
}

// "a.b" becomes "speakers.absent.a%2Eb". '/', '%' and '~' are coded as well, so a sink name cannot
// lead out of the directory, and a bare '~' comes only from the hash or from SetAside's number.
std::string CSpeakerRecord::AsideName(const std::string& sink) {
    std::string code;
    // Unsigned, so that a byte above 127 gives two hex digits and fits `hex` with its end.
    for (const unsigned char c : sink) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        if (plain) {
            code += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            code += hex;
        }
    }
    // A file name has room for 255 bytes: a long sink name is cut and told apart by its hash.
    constexpr std::size_t kRoom = 200;
    if (code.size() > kRoom) {
        // Taken over the whole sink name, so names alike in their first 180 coded characters still
        // differ. A fixed hash also gives the same file name in every run.
        std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
        for (const unsigned char c : sink) {
            hash = (hash ^ c) * 1099511628211ULL;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        // 180 characters and the 17 of the tail make 197; with the prefix, a "~99" and ".corrupt"
        // the name stays below 255. The cut may split a %XX.
        code = code.substr(0, kRoom - 20) + tail;
    }
    return std::string(kAsidePrefix) + "." + code;
}

std::vector<std::string> CSpeakerRecord::AsideRecords() const {
    std::vector<std::string> names;
    if (m_dirFd < 0) {
        return names;
    }
    // A descriptor of its own, because closedir closes the one it was given and m_dirFd must stay
    // open. It also starts reading at the first entry.
    const int fd = ::openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return names;
    }
    const std::string prefix = kAsidePrefix;
    const std::string corrupt = kCorruptSuffix;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The bare prefix or the prefix and a dot: "speakers.absentee" is not taken.
        const bool aside = name == prefix || name.compare(0, prefix.size() + 1, prefix + ".") == 0;
        const bool isCorrupt =
            name.size() >= corrupt.size() && name.compare(name.size() - corrupt.size(), corrupt.size(), corrupt) == 0;
        if (aside && !isCorrupt) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    // readdir promises no order; sorting gives callers the same one each time.
    std::sort(names.begin(), names.end());
    return names;
}

bool CSpeakerRecord::SetAside(const std::string& sink) {
    if (m_lockFd < 0) {
        return false;
    }
    // A name of its own, never one in use: a record kept for a sink of the same name (another
    // server's, which this one could not apply) stays, and each is repaired on its own.
    const std::string name = AsideName(sink);
    // Tries the plain name, then "~2" to "~99".
    for (int n = 1; n < 100; ++n) {
        const std::string aside = n == 1 ? name : name + "~" + std::to_string(n);
        // RENAME_NOREPLACE checks and renames in one step, so a file that appears in between is
        // not overwritten. EEXIST moves on to the next number; another error, such as no current
        // record, ends the search.
        if (::renameat2(m_dirFd, kCurrent, m_dirFd, aside.c_str(), RENAME_NOREPLACE) == 0) {
            SyncDirectory();
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

void CSpeakerRecord::Remove(const std::string& name) {
    // Synced only after a real removal: without it a power cut could bring the record back, and
    // the next start would find it again.
    if (m_lockFd >= 0 && ::unlinkat(m_dirFd, name.c_str(), 0) == 0) {
        SyncDirectory();
    }
}

// Renames and removals change the directory, not the file, so a file's own fsync does not cover
// them.
void CSpeakerRecord::SyncDirectory() const {
    ::fsync(m_dirFd);
}
