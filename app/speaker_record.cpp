#include "app/speaker_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/clock.h"

namespace {

constexpr const char* kHeader = "sonvelle-speakers 1";

bool MakeDirectories(const std::string& path) {
    std::string partial;
    std::istringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') {
        partial = "/";
    }
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        partial += part + "/";
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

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

bool OneLine(const std::string& value) {
    return !value.empty() && value.find('\n') == std::string::npos;
}

}  // namespace

std::string FormatSpeakerRecord(const platform::SpeakerState& state) {
    std::string text = std::string(kHeader) + "\nsink=" + state.sink + "\nvolume=";
    for (std::size_t c = 0; c < state.volume.size(); ++c) {
        text += (c > 0 ? " " : "") + std::to_string(state.volume[c]);
    }
    text += "\ndefault=" + state.defaultSink + "\n";
    for (const std::string& redirect : state.redirects) {
        text += "redirect=" + redirect + "\n";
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
            haveDefault = true;
        } else if (key == "redirect") {
            state.redirects.push_back(value);
        } else if (key == "volume") {
            std::istringstream numbers(value);
            std::string number;
            while (numbers >> number) {
                if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
                    return std::nullopt;
                }
                state.volume.push_back(static_cast<std::uint32_t>(std::stoul(number)));
            }
            haveVolume = !state.volume.empty() && state.volume.size() <= 32;  // PA_CHANNELS_MAX
        }
        // Unknown keys are left for later versions.
    }
    if (state.sink.empty() || !haveVolume || !haveDefault) {
        return std::nullopt;
    }
    return state;
}

std::string CSpeakerRecord::DefaultDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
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
}

CSpeakerRecord::Lock CSpeakerRecord::Acquire(std::string* error, unsigned waitMs) {
    if (m_lockFd >= 0) {
        return Lock::Held;
    }
    if (m_dir.empty() || !MakeDirectories(m_dir)) {
        *error = "cannot make the state directory " + (m_dir.empty() ? std::string("(no HOME)") : m_dir) + ": " +
                 std::strerror(errno);
        return Lock::Unavailable;
    }
    const std::string lockPath = m_dir + "/speakers.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot open " + lockPath + ": " + std::strerror(errno);
        return Lock::Unavailable;
    }
    int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    for (unsigned waited = 0; locked != 0 && errno == EWOULDBLOCK && waited < waitMs; waited += 10) {
        platform::Sleep(10);
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    }
    if (locked != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return Lock::HeldByAnother;
        }
        *error = "cannot lock " + lockPath + ": " + std::strerror(err);
        return Lock::Unavailable;
    }
    m_lockFd = fd;
    return Lock::Held;
}

CSpeakerRecord::Found CSpeakerRecord::Read(platform::SpeakerState* state, std::string* error) {
    const int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        return Found::Nothing;
    }
    std::string text;
    bool readable = fd >= 0;
    if (fd >= 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                readable = false;
                break;
            }
            if (n == 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > 65536) {
                readable = false;
                break;
            }
        }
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
    const std::string aside = Path() + ".corrupt";
    const bool setAside = ::rename(Path().c_str(), aside.c_str()) == 0;
    *error = (readable ? "the speaker record " + Path() + " is not a valid record"
                       : "the speaker record " + Path() + " cannot be read: " + std::strerror(errno)) +
             (setAside ? "; set aside as " + aside : "");
    return Found::Corrupt;
}

bool CSpeakerRecord::Write(const platform::SpeakerState& state, std::string* error) {
    if (m_lockFd < 0) {
        *error = "the state directory is not locked";
        return false;
    }
    if (!OneLine(state.sink) || state.volume.empty() || state.defaultSink.find('\n') != std::string::npos) {
        *error = "the speakers' state cannot be recorded";
        return false;
    }
    const std::string temp = Path() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot write " + temp + ": " + std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, FormatSpeakerRecord(state)) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), Path().c_str()) != 0) {
        *error = "cannot write " + Path() + ": " + std::strerror(written ? errno : err);
        ::unlink(temp.c_str());
        return false;
    }
    const int dir = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void CSpeakerRecord::Remove() {
    if (::unlink(Path().c_str()) == 0) {
        const int dir = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
}
