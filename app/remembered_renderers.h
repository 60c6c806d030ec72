// The renderers the user chose in the dialog, remembered for the next start: the file "renderers"
// in the state directory ($XDG_STATE_HOME/sonvelle, by default ~/.local/state/sonvelle), one line
// per renderer, its identity (UDN) and the friendly name it had, tab-separated, after a header
// line. Nothing remembered (no file, an empty choice, a file this version cannot read): the first
// renderer found plays, as on a first start. The user's config file is never rewritten for this.
//
// Written atomically (a temporary file created anew, fsync, rename, fsync of the directory) and
// only into a directory that is the user's own and writable by no one else; read with a size
// limit. A failure to write is said in one line on stderr and changes nothing else.
//
// Threads: any, one call at a time (the main thread reads at start; the dialog's picks write on
// the UI thread). No state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "upnp/renderer_selection.h"

using RememberedRenderers = std::vector<CRendererSelection::Remembered>;

std::string FormatRememberedRenderers(const RememberedRenderers& renderers);
// Nothing when the text is not a list of this version.
std::optional<RememberedRenderers> ParseRememberedRenderers(const std::string& text);

// `directory` empty: nothing (no state directory known).
RememberedRenderers LoadRememberedRenderers(const std::string& directory);
bool SaveRememberedRenderers(const std::string& directory, const RememberedRenderers& renderers);
