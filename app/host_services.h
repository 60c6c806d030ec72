// Facts about the host that the application asks for at startup.
//
// EnumerateLocalIPv4: the PC's own IPv4 addresses as dotted text, in the order the host-name look-up
// gives them (on this platform: the default route's interface first, see platform/net/sockets.h).
// The first becomes the address in the stream URL; the whole list fills the dialog's address list.
// Empty on any failure.
//
// Threads: the application calls it on the main thread; it keeps no state and may be called from
// any thread.
#pragma once

#include <vector>

#include "platform/text.h"

std::vector<platform::WString> EnumerateLocalIPv4();
