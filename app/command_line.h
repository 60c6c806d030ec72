// The program's command line, read with Qt's parser after QApplication has taken Qt's own options
// (-platform, -display, ...): --help and --version are answered on stdout, anything else the program
// does not know is an error on stderr with the usage. Either way the program then ends without
// starting anything.
//
// Threads: main thread, once, before the application object exists.
#pragma once

#include <optional>

#include <QStringList>

// Returns the exit code when the command line asks for an answer instead of the program (0 for
// --help and --version, 2 for a wrong command line), or nothing when the program should start.
std::optional<int> AnswerCommandLine(const QStringList& arguments);
