#include "upnp/stream_metadata.h"

#include <string>

#include "http/stream_type.h"
#include "platform/upnp/xml_util.h"

platform::WString StreamMetadata(const platform::WString& streamUrl) {
    std::string url;
    if (!platform::upnp::XmlEscape(platform::Narrow(streamUrl), &url)) {
        return platform::WString();
    }
    std::string protocolInfo;
    platform::upnp::XmlEscape(stream_type::kProtocolInfo, &protocolInfo);
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
        " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
        " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"sonvelle-live\" parentID=\"0\" restricted=\"1\">"
        "<dc:title>Sonvelle: PC sound</dc:title>"
        "<upnp:class>object.item.audioItem.audioBroadcast</upnp:class>"
        "<res protocolInfo=\"" + protocolInfo + "\">" + url + "</res>"
        "</item></DIDL-Lite>";
    return platform::Widen(didl);
}
