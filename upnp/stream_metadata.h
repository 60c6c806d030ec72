// The DIDL-Lite metadata that goes with the stream's URL in SetAVTransportURI: one live audio item
// whose <res> carries the URL and the protocolInfo of the form sent there (type and DLNA fields:
// "audio/wav", "audio/flac", "audio/L16;rate=R;channels=2"). Renderers that check what they are
// given before they take it want it; a few refuse any, and get the empty form.
//
// Pure functions; any thread.
#pragma once

#include "http/stream_form.h"
#include "platform/text.h"

// The DIDL-Lite document for `streamUrl` sending `form`, its values escaped for XML. Empty when the
// URL cannot be written as XML text (a control character).
platform::WString StreamMetadata(const platform::WString& streamUrl, const StreamForm& form);
// The same for the form the URL's path names (StreamFormOfPath); the default form for any other.
platform::WString StreamMetadata(const platform::WString& streamUrl);
