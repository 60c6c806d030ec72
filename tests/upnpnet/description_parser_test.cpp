/*
 * Feeds small XML texts to ParseDeviceDescription and checks the flat list of devices it fills in.
 * The helpers build nested descriptions from the inside out: Device makes one element, its inner
 * text can carry a device or service list, and Root wraps the result. The tests cover reading
 * order, text and URL handling, the difference between absent and empty, rejected input, and the
 * limits on nesting and counts. Where a limit is tested, the input exceeds it, so the expected
 * size is the limit itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/upnp/description_parser.h"

using namespace platform::upnp;

namespace {

constexpr const char* kDoc = "http://10.0.0.2:80/d.xml";

// The texts go in unescaped, so a name with an ampersand or angle bracket would break the XML. The
// UDN derives from the name: a1 gives uuid:a1.
std::string Device(const std::string& type, const std::string& name, const std::string& inner = "") {
    return "<device><deviceType>" + type + "</deviceType><friendlyName>" + name +
           "</friendlyName><UDN>uuid:" + name + "</UDN>" + inner + "</device>";
}

std::string Root(const std::string& devices) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + devices + "</root>";
}

// The placeholder keeps a device without a name apart from one whose name is empty.
std::vector<std::string> Names(const std::vector<DeviceInfo>& devices) {
    std::vector<std::string> names;
    for (const DeviceInfo& d : devices) {
        names.push_back(d.friendlyName.value_or("<none>"));
    }
    return names;
}

}  // namespace

// Depth first means that a1, the child of a, comes before b, the sibling of a. Index 2 is
// therefore the innermost device.
TEST(DescriptionParser, ReadsRootAndEmbeddedDevicesDepthFirst) {
    const std::string xml =
        Root(Device("urn:x:device:Root:1", "root",
                    "<deviceList>" +
                        Device("urn:x:device:A:1", "a",
                               "<deviceList>" + Device("urn:x:device:A1:1", "a1") + "</deviceList>") +
                        Device("urn:x:device:B:1", "b") + "</deviceList>"));
    std::vector<DeviceInfo> devices;
    ASSERT_TRUE(ParseDeviceDescription(xml, kDoc, &devices));
    EXPECT_EQ(Names(devices), (std::vector<std::string>{"root", "a", "a1", "b"}));
    EXPECT_EQ(devices[2].deviceType, "urn:x:device:A1:1");
    EXPECT_EQ(devices[2].udn, "uuid:a1");
}

TEST(DescriptionParser, ReadsPropertiesAndServices) {
    // The text mixes forms that have to come out plain: spaces around the device type, an escaped
    // ampersand, a CDATA section with angle brackets and a self-closed element.
    const std::string xml =
        "<root xmlns='urn:schemas-upnp-org:device-1-0'><device>\n"
        "  <deviceType> urn:schemas-upnp-org:device:MediaRenderer:1 </deviceType>\n"
        "  <friendlyName>Living &amp; Dining</friendlyName><manufacturer><![CDATA[Acme "
        "<Audio>]]></manufacturer>\n"
        "  <UDN>uuid:1234</UDN><presentationURL/>\n"
        "  <serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId><SCPDURL>/av.xml</SCPDURL>"
        "<controlURL>/av/ctl</controlURL></service>"
        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId></service></serviceList>\n"
        "</device></root>";
    std::vector<DeviceInfo> devices;
    ASSERT_TRUE(ParseDeviceDescription(xml, kDoc, &devices));
    ASSERT_EQ(devices.size(), 1u);
    const DeviceInfo& d = devices[0];
    EXPECT_EQ(d.deviceType, "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(d.friendlyName, "Living & Dining");
    EXPECT_EQ(d.manufacturer, "Acme <Audio>");
    EXPECT_EQ(d.udn, "uuid:1234");
    // An empty reference resolves to the base URL, which is why the document's own address is
    // expected here and not an empty string.
    EXPECT_EQ(d.presentationUrl, kDoc) << "a self-closed element is present and empty";
    ASSERT_EQ(d.services.size(), 2u);
    EXPECT_EQ(d.services[0].serviceId, "urn:upnp-org:serviceId:AVTransport");
    EXPECT_EQ(d.services[0].scpdUrl, "http://10.0.0.2:80/av.xml");
    EXPECT_EQ(d.services[0].controlUrl, "http://10.0.0.2:80/av/ctl");
    EXPECT_EQ(d.services[1].serviceType, "urn:schemas-upnp-org:service:RenderingControl:1");
    // The second service has no URL elements at all. They must stay without a value and not
    // resolve to the base URL as the empty element above does.
    EXPECT_FALSE(d.services[1].controlUrl.has_value());
    EXPECT_FALSE(d.services[1].scpdUrl.has_value());
}

TEST(DescriptionParser, AbsentNamesHaveNoValueAndPrefixesAreIgnored) {
    const std::string xml =
        "<d:root xmlns:d='urn:schemas-upnp-org:device-1-0'><d:device><d:deviceType>t:1</d:deviceType>"
        "<d:friendlyName></d:friendlyName></d:device></d:root>";
    std::vector<DeviceInfo> devices;
    ASSERT_TRUE(ParseDeviceDescription(xml, kDoc, &devices));
    ASSERT_EQ(devices.size(), 1u);
    // The name element is present but empty, so it has a value, the empty string; the elements
    // checked below are missing and have none.
    EXPECT_EQ(devices[0].friendlyName, "");
    EXPECT_FALSE(devices[0].manufacturer.has_value());
    EXPECT_FALSE(devices[0].presentationUrl.has_value());
    EXPECT_FALSE(devices[0].udn.has_value());
}

TEST(DescriptionParser, RejectsWhatIsNotADescription) {
    const std::vector<std::string> bad = {
        "",
        "not xml at all",
        "<root><device><deviceType>t</deviceType></device>",  // not closed
        "<html><device/></html>",                             // another root element
        "<root><specVersion/></root>",                        // no device
        "<root><device></root></device>",                     // badly nested
        std::string(100, '<'),
    };
    for (const std::string& xml : bad) {
        // A fresh vector for each text, so the emptiness check shows that a failed parse leaves no
        // partial result. The unclosed root matters most here: its device is already complete when
        // the error appears.
        std::vector<DeviceInfo> devices;
        EXPECT_FALSE(ParseDeviceDescription(xml, kDoc, &devices)) << xml;
        EXPECT_TRUE(devices.empty());
    }
}

TEST(DescriptionParser, DefinedEntitiesAreNotExpanded) {
    // A document type with internal entities (the "billion laughs" form): nothing is expanded.
    std::string xml =
        "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
        "<root><device><deviceType>t</deviceType><friendlyName>&c;&ext;</friendlyName></device></root>";
    std::vector<DeviceInfo> devices;
    // Both outcomes pass: refusing the document, or accepting it with the entities left alone.
    // Fully expanded, c would be 10 x 10 x 10 = 1000 characters, far above the bound of 20, while
    // the literal references take 8.
    if (ParseDeviceDescription(xml, kDoc, &devices)) {
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_LT(devices[0].friendlyName.value_or("").size(), 20u);
        EXPECT_EQ(devices[0].friendlyName->find("root:"), std::string::npos);
    }
}

TEST(DescriptionParser, BoundsNestingDevicesAndServices) {
    // Element nesting beyond the limit: rejected, without deep recursion.
    std::string deep = "<root><device>";
    for (int i = 0; i < 10000; ++i) {
        deep += "<x>";
    }
    for (int i = 0; i < 10000; ++i) {
        deep += "</x>";
    }
    deep += "</device></root>";
    // The same vector serves all three parses, so the exact sizes below also show that a parse
    // does not add to earlier results.
    std::vector<DeviceInfo> devices;
    EXPECT_FALSE(ParseDeviceDescription(deep, kDoc, &devices));

    // Embedded devices nested 12 levels: the root and 8 levels below it are read.
    std::string nested = Device("t:1", "d12");
    // Wraps from the inside out: d12 is innermost and d0 becomes the root. Of these 13 devices, d0
    // to d8 are expected, nine in all, so the last one read is d8.
    for (int i = 11; i >= 0; --i) {
        nested = Device("t:1", "d" + std::to_string(i), "<deviceList>" + nested + "</deviceList>");
    }
    ASSERT_TRUE(ParseDeviceDescription(Root(nested), kDoc, &devices));
    EXPECT_EQ(devices.size(), static_cast<std::size_t>(kMaxEmbeddingDepth) + 1);
    EXPECT_EQ(devices.back().friendlyName, "d8");

    // Many embedded devices and services: capped.
    std::string many;
    for (int i = 0; i < 100; ++i) {
        many += Device("t:1", "e" + std::to_string(i));
    }
    std::string services = "<serviceList>";
    for (int i = 0; i < 100; ++i) {
        services += "<service><serviceId>s" + std::to_string(i) + "</serviceId></service>";
    }
    services += "</serviceList>";
    // Offers 101 devices, the root included, and 100 services on the root; both caps must stay
    // below these numbers for the test to mean anything.
    ASSERT_TRUE(ParseDeviceDescription(
        Root(Device("t:1", "root", services + "<deviceList>" + many + "</deviceList>")), kDoc, &devices));
    EXPECT_EQ(devices.size(), kMaxDevicesPerDescription);
    EXPECT_EQ(devices[0].services.size(), kMaxServicesPerDevice);
    // The root takes the first place under the cap and the embedded devices follow in document
    // order, so the surplus is dropped from the end.
    EXPECT_EQ(devices[1].friendlyName, "e0");
}
