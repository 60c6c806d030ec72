/*
 * Runs one renderer search on the calling thread and prints the results as tab-separated lines.
 * ListRenderers starts from exit code 1 and turns it to 0 only when the list has an entry, so a
 * control point that fails to start and a search without answers end alike.
 */
#include "app/renderer_list.h"

#include <cstdio>
#include <string>

#include "platform/com.h"
#include "platform/log.h"
#include "upnp/control_point.h"

namespace {

// A field of the line: tabs and line breaks in a device's name would break the columns.
std::string Field(const platform::WString& text) {
    std::string field = platform::Narrow(text);
    for (char& c : field) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return field;
}

}  // namespace

int ListRenderers() {
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    int exitCode = 1;
    {
        // The inner block destroys the control point and the list before CoUninitialize below.
        CUpnpControlPoint controlPoint;
        if (!controlPoint.Init()) {
            platform::LogLine(platform::LogPriority::Error, "cannot search the network for renderers");
        } else {
            controlPoint.FindRenderers(controlPoint.m_strDeviceType.c_str(),
                                       controlPoint.m_strManufacturer.c_str());
            bool changed = false;
            const RendererList found = controlPoint.GetRendererList(changed);
            for (const RendererPtr& renderer : found) {
                const platform::WString name = renderer->GetFriendlyName();
                const platform::WString udn = renderer->GetUDN();
                // A blank friendly name falls back to the display name, and a missing UDN prints
                // "-" so that the line keeps its three columns.
                std::printf("%s\t%s\t%s\n", Field(name.empty() ? renderer->GetDisplayName() : name).c_str(),
                            udn.empty() ? "-" : Field(udn).c_str(),
                            Field(renderer->GetNetworkAddress()).c_str());
            }
            // Pushes buffered lines out before the control point is torn down.
            std::fflush(stdout);
            if (found.empty()) {
                platform::LogLine(
                    platform::LogPriority::Error,
                    "no renderer answered the search (are they on, and on this computer's network?)");
            } else {
                exitCode = 0;
            }
        }
    }
    platform::CoUninitialize();
    return exitCode;
}
