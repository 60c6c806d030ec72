/*
 * Keeps a list of renderers in a small text file. Saving formats the list, writes it to a
 * temporary file and renames that over the old one; loading reads a bounded amount and hands it to
 * the parser, which accepts the whole text or nothing. Both open the directory first and name
 * files relative to its descriptor, so the directory that was checked is the one used even if the
 * path changes meanwhile.
 */
#include "app/remembered_renderers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/log.h"

namespace {

constexpr const char* kHeader = "sonvelle-renderers 1";
constexpr const char* kFileName = "renderers";
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::size_t kMaxRenderers = 64;
constexpr std::size_t kMaxFieldBytes = 1024;

// Creates each missing level in turn: "/a/b" makes "/a/" and then "/a/b/", while a path without a
// leading slash starts from the working directory.
bool MakeDirectories(const std::string& path) {
    std::string partial = path.rfind('/', 0) == 0 ? "/" : "";
    std::istringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) {
            continue;
        }
        partial += part + "/";
        // A level that already exists is accepted here, whatever its kind or owner; the open and
        // fstat in OpenSafeDirectory judge the last one.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// The state directory, opened without following a link, when it is the user's own and writable by
// no one else; -1 otherwise (`why` says why).
int OpenSafeDirectory(const std::string& directory, bool create, std::string* why) {
    if (create && !MakeDirectories(directory)) {
        *why = std::string("cannot create ") + directory + ": " + std::strerror(errno);
        return -1;
    }
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open ") + directory + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The mask 022 is the write bits of group and others: mode 0755 passes, 0775 leaves 020 and is
    // refused.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        ::close(fd);
        *why = directory + " is not the user's own or is writable by others";
        return -1;
    }
    return fd;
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

// Tabs and line feeds separate the file's fields and lines, so a field holding one would come back
// split.
bool Writable(const std::string& field) {
    return field.size() <= kMaxFieldBytes && field.find_first_of("\t\n\r") == std::string::npos;
}

}  // namespace

std::string FormatRememberedRenderers(const RememberedRenderers& renderers) {
    std::string text = std::string(kHeader) + "\n";
    std::size_t written = 0;
    for (const CRendererSelection::Remembered& renderer : renderers) {
        const std::string identity = platform::Narrow(renderer.identity);
        const std::string name = platform::Narrow(renderer.friendlyName);
        // An entry without a usable identity is dropped, while an unusable name is only left blank
        // below: the parser requires the identity but not the name.
        if (identity.empty() || !Writable(identity) || written == kMaxRenderers) {
            continue;
        }
        text += identity + "\t" + (Writable(name) ? name : std::string()) + "\n";
        ++written;
    }
    return text;
}

std::optional<RememberedRenderers> ParseRememberedRenderers(const std::string& text) {
    if (text.size() > kMaxFileBytes) {
        return std::nullopt;
    }
    std::istringstream lines(text);
    std::string line;
    // The header must match exactly, number included, so a file in another format is not misread.
    if (!std::getline(lines, line) || line != kHeader) {
        return std::nullopt;
    }
    RememberedRenderers renderers;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            continue;
        }
        // For "uuid:1", a tab and "Kitchen", tab is 6 and the name starts at 7. Without a tab,
        // substr takes the whole line as the identity and the name is empty.
        const std::size_t tab = line.find('\t');
        const std::string identity = line.substr(0, tab);
        const std::string name = tab == std::string::npos ? std::string() : line.substr(tab + 1);
        // One bad line rejects the entire list, as does a 65th entry.
        if (identity.empty() || identity.size() > kMaxFieldBytes || name.size() > kMaxFieldBytes ||
            renderers.size() == kMaxRenderers) {
            return std::nullopt;
        }
        renderers.push_back({platform::Widen(identity), platform::Widen(name)});
    }
    return renderers;
}

RememberedRenderers LoadRememberedRenderers(const std::string& directory) {
    if (directory.empty()) {
        return {};
    }
    std::string why;
    const int dirFd = OpenSafeDirectory(directory, false, &why);
    if (dirFd < 0) {
        return {};  // nothing saved yet, or a directory the speakers' record already complains of
    }
    // Non-blocking: a FIFO put in its place must not hold the start up.
    const int fd = ::openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // Saved now because close may change errno.
    const int openError = errno;
    ::close(dirFd);
    if (fd < 0) {
        if (openError != ENOENT) {
            platform::LogLinef(
                platform::LogPriority::Warning,
                "the renderers remembered in %s/%s cannot be read (%s); the first one found plays",
                directory.c_str(), kFileName, std::strerror(openError));
        }
        return {};
    }
    struct stat st {};
    // Checked on the open descriptor; a FIFO or a directory can get past openat and ends here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        platform::LogLinef(
            platform::LogPriority::Warning,
            "the renderers remembered in %s/%s cannot be read (not a file); the first one found plays",
            directory.c_str(), kFileName);
        return {};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Going just past the limit is enough: 16 full reads give exactly 65536 bytes, which still
        // pass, and one more byte makes the parser refuse the text.
        if (text.size() > kMaxFileBytes) {
            break;
        }
    }
    ::close(fd);
    std::optional<RememberedRenderers> renderers = ParseRememberedRenderers(text);
    if (!renderers.has_value()) {
        platform::LogLinef(platform::LogPriority::Warning,
                           "the renderers remembered in %s/%s cannot be read; the first one found plays",
                           directory.c_str(), kFileName);
        return {};
    }
    return *renderers;
}

bool SaveRememberedRenderers(const std::string& directory, const RememberedRenderers& renderers) {
    if (directory.empty()) {
        return false;
    }
    std::string why;
    const int dirFd = OpenSafeDirectory(directory, true, &why);
    if (dirFd < 0) {
        platform::LogLinef(platform::LogPriority::Warning, "cannot remember the chosen renderers: %s",
                           why.c_str());
        return false;
    }
    // A leftover of an interrupted save is removed first, or O_EXCL would make the open below
    // fail.
    const std::string temporary = std::string(kFileName) + ".new";
    ::unlinkat(dirFd, temporary.c_str(), 0);
    int error = 0;
    const int fd =
        ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The order matters: the data is synced before the rename, so the final name does not come to
    // point at a half-written file. errno is kept before close can change it.
    if (fd < 0 || !WriteAll(fd, FormatRememberedRenderers(renderers)) || ::fsync(fd) != 0) {
        error = errno;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    if (error == 0 && ::renameat(dirFd, temporary.c_str(), dirFd, kFileName) != 0) {
        error = errno;
    }
    const bool saved = error == 0;
    // Syncing the directory makes the rename itself last; its result does not change the answer.
    if (saved) {
        ::fsync(dirFd);
    } else {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        platform::LogLinef(platform::LogPriority::Warning, "cannot remember the chosen renderers in %s: %s",
                           directory.c_str(), std::strerror(error));
    }
    ::close(dirFd);
    return saved;
}
