// What the "/as.wav" stream is, in the words renderers check: its MIME type and the DLNA fields of a
// live stream that cannot seek. The HTTP answer carries them as headers and the renderer is told
// them in the metadata that goes with the stream's URL, so both say the same.
//
// Constants only; any thread.
#pragma once

namespace stream_type {

inline constexpr char kMimeType[] = "audio/wav";
// DLNA.ORG_OP=00: neither time nor byte seeking; DLNA.ORG_CI=0: not converted; DLNA.ORG_FLAGS:
// streaming transfer, background transfer, connection stall allowed, DLNA 1.5 (0x01700000), the
// rest zero.
inline constexpr char kDlnaFeatures[] =
    "DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
inline constexpr char kDlnaTransferMode[] = "Streaming";
// The protocolInfo of the stream's <res>: "http-get:*:" + type + ":" + features.
inline constexpr char kProtocolInfo[] =
    "http-get:*:audio/wav:DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

}  // namespace stream_type
