/*
 * Builds the DIDL-Lite text around an escaped stream URL and protocolInfo; when the caller gives
 * no form, it is worked out from the URL's path first, and the same builder then runs.
 */
#include "upnp/stream_metadata.h"

#include <string>

#include "platform/upnp/xml_util.h"

namespace {

// The path of "scheme://authority/path?query#fragment"; the whole text when it has no scheme.
std::string PathOf(const std::string& url) {
    std::size_t from = 0;
    if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
        from = url.find('/', scheme + 3);
        if (from == std::string::npos) {
            return "/";
        }
    }
    const std::size_t end = url.find_first_of("?#", from);
    return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

platform::WString StreamMetadata(const platform::WString& streamUrl, const StreamForm& form) {
    std::string url;
    // Escaped because a bare "&" in a query would break the document.
    if (!platform::upnp::XmlEscape(platform::Narrow(streamUrl), &url)) {
        return platform::WString();
    }
    std::string protocolInfo;
    platform::upnp::XmlEscape(StreamProtocolInfo(form), &protocolInfo);
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
        " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
        " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"sonvelle-live\" parentID=\"0\" restricted=\"1\">"
        "<dc:title>Sonvelle: PC sound</dc:title>"
        "<upnp:class>object.item.audioItem.audioBroadcast</upnp:class>"
        "<res protocolInfo=\"" +
        protocolInfo + "\">" + url +
        "</res>"
        "</item></DIDL-Lite>";
    return platform::Widen(didl);
}

platform::WString StreamMetadata(const platform::WString& streamUrl) {
    // Only the form lookup uses the bare path; the <res> element still gets the whole URL, query
    // included.
    return StreamMetadata(streamUrl,
                          StreamFormOfPath(PathOf(platform::Narrow(streamUrl))).value_or(kDefaultStreamForm));
}
