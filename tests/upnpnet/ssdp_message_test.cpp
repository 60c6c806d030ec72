/*
 * Checks the parts of SSDP discovery that work on text alone, so no socket is opened and the
 * host's own routes are not read. A search request must match its expected text, an answer must be
 * a 200 with one usable LOCATION, and an offered device type must satisfy the wanted one. The last
 * test decides from the text of a routing table whether an interface has a route to the multicast
 * group. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/upnp/network_interfaces.h"
#include "platform/upnp/ssdp_message.h"

using namespace platform::upnp;
using namespace std::string_literals;

TEST(SsdpMessage, MSearchCarriesHostQuotedManMxAndTarget) {
    std::string request;
    ASSERT_TRUE(BuildMSearch("urn:schemas-upnp-org:device:MediaRenderer:1", 2, &request));
    EXPECT_EQ(request,
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
    ASSERT_TRUE(BuildMSearch("ssdp:all", 0, &request));
    EXPECT_NE(request.find("\r\nMX: 1\r\n"), std::string::npos) << "MX is at least 1";
    // The target is written into the ST header line, so each of these is refused. A CR LF inside
    // it would end that line and start a header of its own.
    for (const char* bad : {"", "a b", "type\r\nX: injected", "tab\there"}) {
        EXPECT_FALSE(BuildMSearch(bad, 1, &request)) << bad;
    }
}

namespace {

struct AnswerCase {
    const char* name;
    std::string datagram;
    bool ok;
    const char* location;
    // Empty also for an accepted answer without an ST header: unlike LOCATION, ST may be missing.
    // Both fields are compared only when ok is true.
    const char* st;
};

}  // namespace

TEST(SsdpMessage, AnswersAreParsedStrictly) {
    const std::string st = "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n";
    // Header names and the HTTP word ignore case, and a bare LF ends a line as CR LF does. Lines
    // that are not headers are skipped, but a doubtful LOCATION refuses the whole datagram: none,
    // two of them, a scheme other than http, a space or control byte inside, or thousands of
    // characters. The NUL case needs the s suffix, since a plain literal would be cut at the NUL
    // and lose its end.
    const std::vector<AnswerCase> cases = {
        {"upper-case headers",
         "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: "
         "http://10.77.0.2:49494/description.xml\r\n"
         "SERVER: Linux UPnP/1.0\r\n" +
             st + "USN: uuid:1::urn:x\r\n\r\n",
         true, "http://10.77.0.2:49494/description.xml", "urn:schemas-upnp-org:device:MediaRenderer:1"},
        {"mixed case, LF only, no reason, spaces",
         "http/1.0 200\nLocation:   http://10.0.0.5/d.xml  \nst:urn:x:1\n\n", true, "http://10.0.0.5/d.xml",
         "urn:x:1"},
        {"no blank line at the end", "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/\r\n" + st, true,
         "http://1.2.3.4/", "urn:schemas-upnp-org:device:MediaRenderer:1"},
        {"junk lines are skipped", "HTTP/1.1 200 OK\r\nnonsense\r\n:\r\nLOCATION: http://1.2.3.4/\r\n\r\n",
         true, "http://1.2.3.4/", ""},
        {"headers after the blank line do not count",
         "HTTP/1.1 200 OK\r\n" + st + "\r\nLOCATION: http://1.2.3.4/\r\n", false, "", ""},
        {"not a 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://1.2.3.4/\r\n\r\n", false, "", ""},
        {"2000 is not 200", "HTTP/1.1 2000 OK\r\nLOCATION: http://1.2.3.4/\r\n\r\n", false, "", ""},
        {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nLOCATION: http://1.2.3.4/\r\n\r\n", false, "", ""},
        {"an M-SEARCH", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", false, "", ""},
        {"HTTP/1.x needs a digit", "HTTP/1.x 200 OK\r\nLOCATION: http://1.2.3.4/\r\n\r\n", false, "", ""},
        {"no LOCATION", "HTTP/1.1 200 OK\r\n" + st + "\r\n", false, "", ""},
        {"empty LOCATION", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", false, "", ""},
        {"two LOCATIONs", "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/\r\nLocation: http://5.6.7.8/\r\n\r\n",
         false, "", ""},
        {"https LOCATION", "HTTP/1.1 200 OK\r\nLOCATION: https://1.2.3.4/\r\n\r\n", false, "", ""},
        {"file LOCATION", "HTTP/1.1 200 OK\r\nLOCATION: file:///etc/passwd\r\n\r\n", false, "", ""},
        {"space inside LOCATION", "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/a b\r\n\r\n", false, "", ""},
        {"control byte inside LOCATION",
         std::string("HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/a\x01\r\n\r\n"), false, "", ""},
        {"NUL inside LOCATION", "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/\0x\r\n\r\n"s, false, "", ""},
        {"overlong LOCATION",
         "HTTP/1.1 200 OK\r\nLOCATION: http://1.2.3.4/" + std::string(3000, 'a') + "\r\n\r\n", false, "", ""},
        {"empty", "", false, "", ""},
        {"status line only", "HTTP/1.1 200 OK", false, "", ""},
    };
    for (const AnswerCase& c : cases) {
        SsdpAnswer answer;
        ASSERT_EQ(ParseSsdpAnswer(c.datagram, &answer), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(answer.location, c.location) << c.name;
            EXPECT_EQ(answer.st, c.st) << c.name;
        }
    }
}

TEST(SsdpMessage, LaterVersionsSatisfyASearch) {
    struct Case {
        const char* wanted;
        const char* offered;
        bool ok;
    };
    // The type before the last colon must be equal, and the version after it must be at least the
    // one wanted: 2 satisfies 1, but 1 does not satisfy 2. A version that is empty, not a number
    // or as large as 99999999999 is refused. The target upnp:rootdevice has no version and matches
    // itself.
    const Case cases[] = {
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "urn:schemas-upnp-org:device:MediaRenderer:1", true},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "urn:schemas-upnp-org:device:MediaRenderer:2", true},
        {"urn:schemas-upnp-org:device:MediaRenderer:2", "urn:schemas-upnp-org:device:MediaRenderer:1", false},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "urn:schemas-upnp-org:device:MediaServer:1", false},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "urn:schemas-upnp-org:device:MediaRenderer:x", false},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "urn:schemas-upnp-org:device:MediaRenderer:", false},
        {"urn:schemas-upnp-org:device:MediaRenderer:1",
         "urn:schemas-upnp-org:device:MediaRenderer:99999999999", false},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "", false},
        {"urn:schemas-upnp-org:device:MediaRenderer:1", "MediaRenderer:1", false},
        {"upnp:rootdevice", "upnp:rootdevice", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeSatisfies(c.wanted, c.offered), c.ok) << c.wanted << " / " << c.offered;
    }
}

TEST(SearchInterfaces, LoopbackNeedsARouteForTheSsdpGroup) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char* name;
        // Laid out like Linux's /proc/net/route. Addresses are hex words as a little-endian host
        // prints them, so the last pair of digits is the first octet: 000000EF is the network
        // 239/8 when its mask is 000000FF.
        std::string table;
        // Compared with the whole first column: l does not match a row for lo.
        const char* ifname;
        bool covered;
    };
    // A route covers the group when the group's address, masked with Mask, equals Destination. The
    // group's first octet is EF: under the 224/4 mask, EF & F0 is E0, a match; in the EE row, EF &
    // FF stays EF, no match. The default route matches because its mask and destination are both
    // zero. Flag 0001 means the route is up, so the row with 0000 does not count.
    const std::vector<Case> cases = {
        {"239/8 on lo", header + "lo\t000000EF\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", "lo", true},
        {"239.255/16 on lo", header + "lo\t0000FFEF\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n", "lo",
         true},
        {"224/4 on lo", header + "lo\t000000E0\t00000000\t0001\t0\t0\t0\t000000F0\t0\t0\t0\n", "lo", true},
        {"default route on lo", header + "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", "lo",
         true},
        {"the route is on another interface",
         header + "eth0\t000000EF\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", "lo", false},
        {"a route that does not cover the group",
         header + "lo\t000000EE\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", "lo", false},
        {"a route that is not up", header + "lo\t000000EF\t00000000\t0000\t0\t0\t0\t000000FF\t0\t0\t0\n",
         "lo", false},
        {"a prefix of the name is not the name",
         header + "lo\t000000EF\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", "l", false},
        {"no routes", header, "lo", false},
        {"garbage", "x\ny z\n\n", "lo", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RouteTableCoversSsdpGroup(c.table, c.ifname), c.covered) << c.name;
    }
}
