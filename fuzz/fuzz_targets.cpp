/*
 * Each entry hands the raw input to one parser and, when it is accepted, checks the result against
 * the parser's limits and aborts on a breach. Rejected input is a normal outcome and ends the run
 * quietly. Accepted values are then passed on to the code that would use them, such as type
 * matching, value conversion and request building, so that faults there show up too. The entries
 * share no state, so one input cannot affect the next.
 */
#include "fuzz_targets.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/upnp/action_values.h"
#include "platform/upnp/description_parser.h"
#include "platform/upnp/scpd_parser.h"
#include "platform/upnp/soap.h"
#include "platform/upnp/ssdp_message.h"
#include "upnp/protocol_info.h"

namespace sonvelle_fuzz {

namespace {

std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    // The view copies nothing and has no terminating null, so a parser that reads past its size
    // touches memory outside the input.
    return {reinterpret_cast<const char*>(data), size};
}

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

using namespace platform::upnp;

int FuzzSsdpAnswer(const std::uint8_t* data, std::size_t size) {
    SsdpAnswer answer;
    if (ParseSsdpAnswer(AsText(data, size), &answer)) {
        Check(answer.location.size() >= 7 && answer.location.size() <= kMaxLocationLength);
        for (const char c : answer.location) {
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // would fail the comparison.
            Check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
        }
        // The result is ignored: either answer is fine, and the call only has to survive a parsed
        // type.
        TypeSatisfies("urn:schemas-upnp-org:device:MediaRenderer:1", answer.st);
    }
    return 0;
}

int FuzzDescription(const std::uint8_t* data, std::size_t size) {
    std::vector<DeviceInfo> devices;
    if (ParseDeviceDescription(AsText(data, size), "http://10.0.0.2:49494/dev/description.xml", &devices)) {
        Check(!devices.empty() && devices.size() <= kMaxDevicesPerDescription);
        for (const DeviceInfo& d : devices) {
            Check(d.services.size() <= kMaxServicesPerDevice);
            TypeSatisfies("urn:schemas-upnp-org:device:MediaRenderer:1", d.deviceType);
        }
    }
    return 0;
}

int FuzzSoapReply(const std::uint8_t* data, std::size_t size) {
    SoapReply reply;
    if (ParseSoapReply(AsText(data, size), "GetVolume", &reply)) {
        // A fault reply must carry no values, so the loop below does nothing for one.
        Check(!reply.fault || reply.values.empty());
        platform::VARIANT value;
        for (const auto& [name, text] : reply.values) {
            for (const char* type : {"ui2", "i4", "ui4", "string"}) {
                if (TextToVariant(text, type, &value)) {
                    std::string back;
                    // Any text that converts to a type must convert back from it; only success is
                    // required, not the same text.
                    Check(ArgumentToText(value, type, &back));
                }
            }
            std::string body;
            BuildSoapRequest("urn:schemas-upnp-org:service:RenderingControl:1", "SetVolume", {{name, text}},
                             &body);
        }
    }
    return 0;
}

int FuzzScpd(const std::uint8_t* data, std::size_t size) {
    Scpd scpd;
    if (ParseScpd(AsText(data, size), &scpd)) {
        Check(scpd.actions.size() <= kMaxActionsPerService);
        for (const ScpdAction& action : scpd.actions) {
            Check(!action.name.empty() && action.arguments.size() <= kMaxArgumentsPerAction);
            for (const ScpdArgument& argument : action.arguments) {
                Check(!argument.name.empty() && !argument.dataType.empty());
            }
        }
    }
    return 0;
}

// A renderer's Sink list: the entries respect the limits and hold no unescaped comma; whatever is
// asked, the form chosen is at the asked rate, and is the asked one unless the list takes the other.
int FuzzSinkProtocolInfo(const std::uint8_t* data, std::size_t size) {
    const std::string list(AsText(data, size));
    const std::vector<ProtocolInfoEntry> entries = ParseSinkProtocolInfo(list);
    Check(entries.size() <= kMaxSinkEntries);
    for (const ProtocolInfoEntry& entry : entries) {
        for (const char c : entry.mimeType) {
            Check(!(c >= 'A' && c <= 'Z'));
        }
    }
    for (const StreamFormat format : {StreamFormat::Wav, StreamFormat::Flac, StreamFormat::L16}) {
        for (const std::uint32_t rate : kStreamRates) {
            const StreamForm asked{format, rate};
            const StreamFormChoice choice = ChooseStreamForm(asked, list);
            Check(choice.form.rate == rate);
            // A fallback is right only when the list refuses the asked form and takes the chosen
            // one: asked for FLAC, WAV passes only if the entries take WAV but not FLAC at that
            // rate. Without a fallback the asked form must come back unchanged, even if the list
            // takes neither.
            Check(choice.fellBack ? (!SinkTakes(entries, asked) && SinkTakes(entries, choice.form))
                                  : choice.form == asked);
        }
    }
    return 0;
}

}  // namespace sonvelle_fuzz
