// One line on stderr for each thing the user can meet (a renderer that refuses the stream, the
// speakers turned down, the sound server lost): "sonvelle: <text>\n", written with one write so
// that lines of several threads never interleave.
//
// Under the systemd journal (JOURNAL_STREAM names the file stderr is), each line starts with its
// priority as sd-daemon(3) describes ("<3>" error ... "<7>" debug), so that `journalctl -p`
// filters by it; anywhere else the line is written as it is.
//
// Threads: any. No state but the answer to "is stderr the journal", read once.
#pragma once

#include <string_view>

namespace platform {

enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void LogLine(LogPriority priority, std::string_view text);

// printf-style convenience for LogLine.
[[gnu::format(printf, 2, 3)]] void LogLinef(LogPriority priority, const char* format, ...);

// Whether stderr is the journal's stream (JOURNAL_STREAM's device and inode are stderr's).
bool StderrIsJournal();

}  // namespace platform
