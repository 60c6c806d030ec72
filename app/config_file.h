// The config file: $XDG_CONFIG_HOME/sonvelle/sonvelle.conf (~/.config/sonvelle/sonvelle.conf by
// default), or the file --config names. Lines of `key = value`; blank lines and lines whose first
// non-blank character is `#` are skipped. Before the first section:
//   renderer = NAME   a renderer to play on (repeatable): its friendly name, UDN or IPv4 address
//   format = wav|flac|l16, rate = 32000|44100|48000   the stream's form for every renderer
// then sections `[NAME]`, NAME resolved like a renderer name, for that renderer's own settings:
//   format, rate   as above, for that renderer only
//   delay = MS     0..3000, how much later that renderer is sent the sound
// Keys are read without regard to case; a value may be put in double quotes (kept spaces at its
// ends). A key given twice in one place, a section given twice, an unknown key or a bad value is an
// error that names the file and the line. The file is read as UTF-8 and at most kMaxConfigFileBytes.
//
// Pure functions of their input, except ReadConfigFile and DefaultConfigPath (the file system and
// the environment). Main thread, once, before anything starts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "upnp/renderer_settings.h"

inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024;

// Where the program looks when no --config is given: $XDG_CONFIG_HOME/sonvelle/sonvelle.conf, or
// $HOME/.config/sonvelle/sonvelle.conf when XDG_CONFIG_HOME is unset, empty or not absolute (the
// home from the password database when HOME is unset). Empty when no home is known.
std::string DefaultConfigPath();

// Parses `text`, the content of the file `fileName` (which only names it in messages), into
// `settings`: renderers, the global format and rate, the sections in the file's order. False at the
// first bad line, with `error` = "FILE:LINE: what is wrong"; `settings` is then partly filled and
// to be thrown away.
bool ParseConfigText(std::string_view text, const std::string& fileName, ProgramSettings& settings,
                     std::string& error);

enum class ConfigRead {
    Read,     // read and parsed into the settings
    Missing,  // no file at that path; the settings are untouched
    Failed,   // unreadable, not a regular file, too large, or a bad line: `error` says which
};

ConfigRead ReadConfigFile(const std::string& path, ProgramSettings& settings, std::string& error);
