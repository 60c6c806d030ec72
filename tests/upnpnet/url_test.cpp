/*
 * Checks how a URL reference becomes an absolute URL, first directly and then through the parsing
 * of a device description. The first test hands pairs of base and reference to
 * ResolveUrlReference. The second writes a small XML document for each row, parses it, and looks
 * at the optional presentation and control URLs of the one device and service that come out. Both
 * run over tables and share no state, so a new case is one more row, and a failure message carries
 * the row's inputs or its name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/upnp/description_parser.h"
#include "platform/upnp/url.h"

using platform::upnp::DeviceInfo;
using platform::upnp::ParseDeviceDescription;
using platform::upnp::ResolveUrlReference;

namespace {

struct ResolveCase {
    const char* base;
    const char* reference;
    const char* expected;
};

}  // namespace

TEST(UrlReference, ResolvesLikeRfc3986) {
    // The normal and abnormal examples of RFC 3986 section 5.4, and the forms descriptions use.
    const char* rfcBase = "http://a/b/c/d;p?q";
    // Worked example: the base path is /b/c/d;p and its last segment is dropped before merging, so
    // "../g" becomes /b/c/../g and then /b/g. Surplus ".." segments stop at the root, which is why
    // "../../../g" and "../../../../g" both give /g. Dots after "?" or "#" are not path segments
    // and stay. "http:g" has a scheme of its own and is left as it is, although the scheme equals
    // the base's.
    const std::vector<ResolveCase> cases = {
        {rfcBase, "g:h", "g:h"},
        {rfcBase, "g", "http://a/b/c/g"},
        {rfcBase, "./g", "http://a/b/c/g"},
        {rfcBase, "g/", "http://a/b/c/g/"},
        {rfcBase, "/g", "http://a/g"},
        {rfcBase, "//g", "http://g"},
        {rfcBase, "?y", "http://a/b/c/d;p?y"},
        {rfcBase, "g?y", "http://a/b/c/g?y"},
        {rfcBase, "#s", "http://a/b/c/d;p?q#s"},
        {rfcBase, "g#s", "http://a/b/c/g#s"},
        {rfcBase, ";x", "http://a/b/c/;x"},
        {rfcBase, "", "http://a/b/c/d;p?q"},
        {rfcBase, ".", "http://a/b/c/"},
        {rfcBase, "./", "http://a/b/c/"},
        {rfcBase, "..", "http://a/b/"},
        {rfcBase, "../g", "http://a/b/g"},
        {rfcBase, "../..", "http://a/"},
        {rfcBase, "../../g", "http://a/g"},
        {rfcBase, "../../../g", "http://a/g"},
        {rfcBase, "../../../../g", "http://a/g"},
        {rfcBase, "/./g", "http://a/g"},
        {rfcBase, "/../g", "http://a/g"},
        {rfcBase, "g.", "http://a/b/c/g."},
        {rfcBase, ".g", "http://a/b/c/.g"},
        {rfcBase, "g..", "http://a/b/c/g.."},
        {rfcBase, "..g", "http://a/b/c/..g"},
        {rfcBase, "./../g", "http://a/b/g"},
        {rfcBase, "./g/.", "http://a/b/c/g/"},
        {rfcBase, "g/./h", "http://a/b/c/g/h"},
        {rfcBase, "g/../h", "http://a/b/c/h"},
        {rfcBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {rfcBase, "g;x=1/../y", "http://a/b/c/y"},
        {rfcBase, "g?y/./x", "http://a/b/c/g?y/./x"},
        {rfcBase, "g#s/../x", "http://a/b/c/g#s/../x"},
        {rfcBase, "http:g", "http:g"},
        // A base without a path (a description URL or URLBase written as "http://host:port").
        {"http://10.0.0.2:49494", "ctl", "http://10.0.0.2:49494/ctl"},
        {"http://10.0.0.2:49494", "", "http://10.0.0.2:49494"},
        {"http://10.0.0.2:49494/", "/upnp/control/rc", "http://10.0.0.2:49494/upnp/control/rc"},
        {"http://10.0.0.2:49494/desc/root.xml", "rc/control", "http://10.0.0.2:49494/desc/rc/control"},
        {"http://10.0.0.2:49494/desc/root.xml", "http://10.0.0.2:8080/", "http://10.0.0.2:8080/"},
        {"http://10.0.0.2:49494/desc/root.xml#frag", "", "http://10.0.0.2:49494/desc/root.xml"},
        // A base that is not absolute leaves a relative reference alone.
        {"not a url", "x/y", "x/y"},
    };
    for (const ResolveCase& c : cases) {
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(ResolveUrlReference(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

namespace {

// A null pointer and an empty string are different inputs. With `control` null the element is left
// out and no value is expected; with "" an empty element is written, which resolves to the base
// URL itself.
struct DescriptionUrlCase {
    const char* name;
    const char* urlBase;               // nullptr: no URLBase element
    const char* presentation;          // nullptr: no presentationURL element
    const char* control;               // nullptr: no controlURL element
    const char* expectedPresentation;  // nullptr: no value
    const char* expectedControl;       // nullptr: no value
};

// Builds a description with one device and one service, the counts the test asserts. The row's
// strings are pasted in without escaping, so a URL with "&" or "<" in it would have to be written
// escaped in the table.
std::string Description(const DescriptionUrlCase& c) {
    std::string xml =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>";
    if (c.presentation != nullptr) {
        xml += std::string("<presentationURL>") + c.presentation + "</presentationURL>";
    }
    xml +=
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>";
    if (c.control != nullptr) {
        xml += std::string("<controlURL>") + c.control + "</controlURL>";
    }
    xml += "</service></serviceList></device>";
    // URLBase comes after the device, so the URLs that depend on it are read before it. A parser
    // that resolved each URL on meeting its element, without looking ahead, would fail the URLBase
    // rows.
    if (c.urlBase != nullptr) {
        xml += std::string("<URLBase>") + c.urlBase + "</URLBase>";
    }
    return xml + "</root>";
}

}  // namespace

TEST(UrlReference, DescriptionUrlsResolveAgainstUrlBaseOrDocument) {
    const char* doc = "http://10.0.0.2:49494/dev/description.xml";
    const std::vector<DescriptionUrlCase> cases = {
        {"relative, no URLBase", nullptr, "index.html", "ctl/av", "http://10.0.0.2:49494/dev/index.html",
         "http://10.0.0.2:49494/dev/ctl/av"},
        {"absolute path, no URLBase", nullptr, "/", "/av/control", "http://10.0.0.2:49494/",
         "http://10.0.0.2:49494/av/control"},
        {"absolute URL stays", nullptr, "http://10.0.0.2:8080/web", "http://10.0.0.2:1234/c",
         "http://10.0.0.2:8080/web", "http://10.0.0.2:1234/c"},
        {"empty element is the document URL", nullptr, "", "", doc, doc},
        {"white space only is empty", nullptr, " \n ", "\t", doc, doc},
        {"absent has no value", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"URLBase applies", "http://10.0.0.2:49494/", "web/", "av/control", "http://10.0.0.2:49494/web/",
         "http://10.0.0.2:49494/av/control"},
        {"empty element is URLBase", "http://10.0.0.2:49494/", "", "", "http://10.0.0.2:49494/",
         "http://10.0.0.2:49494/"},
        {"URLBase without path", "http://10.0.0.2:49494", "", "ctl", "http://10.0.0.2:49494",
         "http://10.0.0.2:49494/ctl"},
        {"relative URLBase against the document", "base/", "p", "c", "http://10.0.0.2:49494/dev/base/p",
         "http://10.0.0.2:49494/dev/base/c"},
        {"empty URLBase is ignored", "", "p", "/c", "http://10.0.0.2:49494/dev/p", "http://10.0.0.2:49494/c"},
        {"URLBase with absent elements", "http://10.0.0.2:49494/", nullptr, nullptr, nullptr, nullptr},
        {"dot segments removed", nullptr, "../up/./x", "./a/../b", "http://10.0.0.2:49494/up/x",
         "http://10.0.0.2:49494/dev/b"},
    };
    for (const DescriptionUrlCase& c : cases) {
        std::vector<DeviceInfo> devices;
        // These three are ASSERTs because the lines below index the first device and its first
        // service. They hold for the rows without a controlURL too: such a service must still be
        // listed.
        ASSERT_TRUE(ParseDeviceDescription(Description(c), doc, &devices)) << c.name;
        ASSERT_EQ(devices.size(), 1u) << c.name;
        ASSERT_EQ(devices[0].services.size(), 1u) << c.name;
        const auto& presentation = devices[0].presentationUrl;
        const auto& control = devices[0].services[0].controlUrl;
        // Presence is checked apart from the value, so a URL that turns up where none is expected
        // fails here, as does one that is missing.
        EXPECT_EQ(presentation.has_value(), c.expectedPresentation != nullptr) << c.name;
        EXPECT_EQ(control.has_value(), c.expectedControl != nullptr) << c.name;
        // Both sides have to be present before they are compared: an empty optional must not be
        // dereferenced, and a null `expectedPresentation` is no string. A mismatch in presence has
        // been reported above.
        if (presentation && c.expectedPresentation != nullptr) {
            EXPECT_EQ(*presentation, c.expectedPresentation) << c.name;
        }
        if (control && c.expectedControl != nullptr) {
            EXPECT_EQ(*control, c.expectedControl) << c.name;
        }
    }
}
