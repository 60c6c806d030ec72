// The program's command line, read with Qt's parser after the Qt application has taken Qt's own
// options (-platform, -display, ...; with the dialog only): --help and --version are answered on
// stdout, anything the program does not know or cannot take is an error on stderr, exit code 2.
// Either way the program then ends without starting anything.
//
//   --renderer NAME   a renderer to play on, repeatable: friendly name, UDN or IPv4 address
//   --list            one search, the renderers found on stdout, then the end
//   --headless        no dialog, no tray, no display needed
//   --config FILE     this config file instead of the default one (config_file.h)
//   --format wav|flac|l16, --rate 32000|44100|48000   the stream's form
//
// The settings the program runs with are the config file's with the flags over them: --renderer
// replaces the file's renderer lines, --format and --rate replace the file's format and rate, its
// sections' included.
//
// Threads: main thread, once, before the application object exists.
#pragma once

#include <optional>
#include <string>

#include <QStringList>

#include "upnp/renderer_settings.h"

struct CommandLine {
    bool headless = false;
    bool list = false;
    std::optional<std::string> configFile;  // --config
    // What the flags give: renderers, the global format and rate.
    ProgramSettings flags;
};

// Whether the program is to run without any display (--headless or --list), read from argv before
// the Qt application exists, so that a display-less run never loads Qt's GUI. Arguments that are the
// values of options (--renderer --list names a renderer "--list") and those after "--" do not count.
bool CommandLineWantsNoDisplay(int argc, char* argv[]);

// Reads the arguments (with the program's name first) into `commandLine`. The exit code when the
// program is to end at once (0 for --help and --version, 2 for a wrong command line), or nothing
// when it is to run.
std::optional<int> ReadCommandLine(const QStringList& arguments, CommandLine& commandLine);

// The settings the program runs with: the config file's (--config's, else the default file's if
// there is one), with the flags over them. The exit code 2 for a config file that cannot be read or
// has a bad line (one line on stderr: "FILE:LINE: what is wrong"), a --config file that is missing
// included; nothing when `settings` is filled.
std::optional<int> ReadSettings(const CommandLine& commandLine, ProgramSettings& settings);
