// --list: one search for renderers, made by a control point's device finder as the discovery thread
// makes it, and one line per renderer found on stdout: its friendly name, its UDN ("-" when it has
// none) and the address it answered from, separated by tabs. Nothing else is started: no capture,
// no stream server, no speakers, no display.
//
// Threads: main thread; the search runs on it.
#pragma once

// The exit code: 0 when a renderer answered, 1 (with one line on stderr) when none did.
int ListRenderers();
