/*
 * Builds each message as one string and hands it to write on stderr, past any stdio buffer.
 * LogLinef formats into a fixed buffer and passes the result to LogLine, which adds the journal's
 * priority prefix when StderrIsJournal says so.
 */
#include "platform/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

namespace platform {

namespace {

bool ComputeStderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // The value is device:inode in decimal, so "8:1234" gives device 8 and inode 1234.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    // The variable being set is not enough: a child process inherits it even when its stderr has
    // been redirected elsewhere.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

bool StderrIsJournal() {
    static const bool journal = ComputeStderrIsJournal();
    return journal;
}

void LogLine(LogPriority priority, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 16);
    if (StderrIsJournal()) {
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(priority));
        line += '>';
    }
    line += "sonvelle: ";
    line += text;
    if (line.back() != '\n') {
        line += '\n';
    }
    // One write: lines of several threads never interleave, and nothing is held back in a buffer.
    std::size_t done = 0;
    // write may take only part of the line, so the loop goes on from the first byte not yet
    // written.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void LogLinef(LogPriority priority, const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the full text needed: for 2000 characters n is 2000, but the
    // buffer holds 1023 and a NUL.
    LogLine(priority, std::string_view(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1)));
}

}  // namespace platform
