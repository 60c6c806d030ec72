// The DIDL-Lite metadata that goes with the stream's URL in SetAVTransportURI: one live audio item
// whose <res> carries the URL and the stream's protocolInfo (type and DLNA fields). Renderers that
// check what they are given before they take it want it; a few refuse any, and get the empty form.
//
// Pure function; any thread.
#pragma once

#include "platform/text.h"

// The DIDL-Lite document for `streamUrl`, its values escaped for XML. Empty when the URL cannot be
// written as XML text (a control character).
platform::WString StreamMetadata(const platform::WString& streamUrl);
