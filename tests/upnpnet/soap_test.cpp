/*
 * Checks the text side of a UPnP action call on literal input, with no network or device. Requests
 * must come out as exact XML, replies are sorted into responses, faults and refused text, and a
 * service description gives each argument its direction and data type. Data type names of the same
 * kind then steer the conversion of VARIANTs to argument text and of text to VARIANTs. The tests
 * share no state, and each table loop stops at the first case that is wrongly accepted or refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/upnp/action_values.h"
#include "platform/upnp/scpd_parser.h"
#include "platform/upnp/soap.h"
#include "variant_args.h"

using namespace platform;
using namespace platform::upnp;
using upnpnet_test::Typed;

// The whole body is compared, so argument order, namespace prefixes and any added white space all
// count. In CurrentURI the ampersand and both angle brackets must be escaped, and the empty
// CurrentURIMetaData still gets an opening and a closing tag.
TEST(SoapRequest, EnvelopeHasArgumentsInOrderEscapedWithoutWhiteSpace) {
    std::string body;
    ASSERT_TRUE(BuildSoapRequest("urn:schemas-upnp-org:service:AVTransport:1", "SetAVTransportURI",
                                 {{"InstanceID", "0"},
                                  {"CurrentURI", "http://10.0.0.1:8989/as.wav?a=1&b=<2>"},
                                  {"CurrentURIMetaData", ""}},
                                 &body));
    EXPECT_EQ(body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:SetAVTransportURI "
              "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
              "<CurrentURI>http://10.0.0.1:8989/as.wav?a=1&amp;b=&lt;2&gt;</CurrentURI>"
              "<CurrentURIMetaData></CurrentURIMetaData></u:SetAVTransportURI></s:Body></s:Envelope>");
}

// XML has no escape for characters in element names, so a bad action or argument name is refused:
// one with markup in it, an empty one, one with a space or one that starts with a digit.
TEST(SoapRequest, RefusesNamesAndValuesThatWouldBreakTheXml) {
    std::string body;
    EXPECT_FALSE(BuildSoapRequest("t", "Play><x", {}, &body));
    EXPECT_FALSE(BuildSoapRequest("t", "", {}, &body));
    EXPECT_FALSE(BuildSoapRequest("t", "Play", {{"a b", "1"}}, &body));
    EXPECT_FALSE(BuildSoapRequest("t", "Play", {{"1a", "1"}}, &body));
    // Values can be escaped, but XML 1.0 has no way to write the control character 1, not even as
    // a character reference, so the call must fail. The service type in the next check is held to
    // the same rule.
    EXPECT_FALSE(BuildSoapRequest("t", "Play", {{"Speed", std::string("1\x01", 2)}}, &body));
    EXPECT_FALSE(BuildSoapRequest("t\x02", "Play", {}, &body));
    // The service type lands in an attribute within double quotes, so its own quote must become
    // &quot;. The carriage return is written as &#13; because an XML parser turns a plain CR LF
    // into LF; the line feed and the tab stay as they are.
    ASSERT_TRUE(BuildSoapRequest("t\"x", "Play", {{"A", "line\r\nnext\t'q'\""}}, &body));
    EXPECT_NE(body.find("xmlns:u=\"t&quot;x\""), std::string::npos);
    EXPECT_NE(body.find("<A>line&#13;\nnext\t&apos;q&apos;&quot;</A>"), std::string::npos);
}

namespace {

// One reply and what ParseSoapReply must make of it. The fields fault, errorCode and values are
// compared only when ok is true.
struct ReplyCase {
    const char* name;
    std::string xml;
    // True for a fault as well: a fault is a reply that was read, not a failure to parse.
    bool ok;
    bool fault;
    long errorCode;  // -1: none readable
    std::vector<std::pair<std::string, std::string>> values;
};

}  // namespace

TEST(SoapReply, ReadsResponsesAndFaultsInTheirVariousForms) {
    const std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    const std::string end = "</s:Body></s:Envelope>";
    // Prefixes may differ, but the element must be the action's name plus Response: GetVolumeResp
    // and GetVolume are both refused. White space between elements is dropped, yet inside a value
    // it is data, so " padded " keeps its spaces. The error code is a number instead: 501 is read
    // through the spaces around it, while 5x leaves a fault without a code.
    const std::vector<ReplyCase> cases = {
        {"with declaration",
         "<?xml version=\"1.0\"?>" + env +
             "<u:GetVolumeResponse xmlns:u=\"x\"><CurrentVolume>42</CurrentVolume>"
             "</u:GetVolumeResponse>" +
             end,
         true,
         false,
         -1,
         {{"CurrentVolume", "42"}}},
        {"other prefixes, white space between elements",
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV='e'>\n <SOAP-ENV:Body>\n  <m:GetVolumeResponse xmlns:m='x'>\n"
         "   <CurrentVolume>7</CurrentVolume>\n   <Extra> padded </Extra>\n  </m:GetVolumeResponse>\n"
         " </SOAP-ENV:Body>\n</SOAP-ENV:Envelope>",
         true,
         false,
         -1,
         {{"CurrentVolume", "7"}, {"Extra", " padded "}}},
        {"self-closing response", env + "<u:GetVolumeResponse xmlns:u=\"x\"/>" + end, true, false, -1, {}},
        {"value of white space only is kept",
         env + "<u:GetVolumeResponse><V> </V><E/></u:GetVolumeResponse>" + end,
         true,
         false,
         -1,
         {{"V", " "}, {"E", ""}}},
        {"escaped value",
         env + "<u:GetVolumeResponse><V>a&amp;b&#65;</V></u:GetVolumeResponse>" + end,
         true,
         false,
         -1,
         {{"V", "a&bA"}}},
        {"UPnP fault",
         env +
             "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
             "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode> 501 </errorCode>"
             "<errorDescription>Action Failed</errorDescription></UPnPError></detail></s:Fault>" +
             end,
         true,
         true,
         501,
         {}},
        {"fault without detail",
         env + "<s:Fault><faultcode>s:Server</faultcode></s:Fault>" + end,
         true,
         true,
         -1,
         {}},
        {"fault with a bad code",
         env +
             "<s:Fault><detail><UPnPError><errorCode>5x</errorCode></UPnPError></detail>"
             "</s:Fault>" +
             end,
         true,
         true,
         -1,
         {}},
        {"the response of another action", env + "<u:SetVolumeResponse/>" + end, false, false, -1, {}},
        {"a prefix of the name", env + "<u:GetVolumeResp/>" + end, false, false, -1, {}},
        {"the action itself", env + "<u:GetVolume/>" + end, false, false, -1, {}},
        {"empty body", env + end, false, false, -1, {}},
        {"no body", "<s:Envelope/>", false, false, -1, {}},
        {"not an envelope", "<html><body>500</body></html>", false, false, -1, {}},
        {"not XML", "Internal Server Error", false, false, -1, {}},
        {"truncated", env + "<u:GetVolumeResponse><CurrentVolume>4", false, false, -1, {}},
        {"empty", "", false, false, -1, {}},
    };
    for (const ReplyCase& c : cases) {
        SoapReply reply;
        ASSERT_EQ(ParseSoapReply(c.xml, "GetVolume", &reply), c.ok) << c.name;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(reply.fault, c.fault) << c.name;
        EXPECT_EQ(reply.upnpErrorCode.value_or(-1), c.errorCode) << c.name;
        EXPECT_EQ(reply.values, c.values) << c.name;
    }
}

TEST(Scpd, ArgumentsCarryDirectionAndTheirVariablesType) {
    // The state table follows the action list, so an argument's type can be settled only once both
    // have been read. SetVolume writes its directions as in, IN and in with spaces around it, and
    // all three arguments are kept.
    const std::string xml =
        "<scpd xmlns='urn:schemas-upnp-org:service-1-0'><actionList>"
        "<action><name>SetVolume</name><argumentList>"
        "<argument><name>InstanceID</name><direction>in</"
        "direction><relatedStateVariable>A_ARG_TYPE_InstanceID"
        "</relatedStateVariable></argument>"
        "<argument><name>Channel</name><direction>IN</direction><relatedStateVariable>A_ARG_TYPE_Channel"
        "</relatedStateVariable></argument>"
        "<argument><name>DesiredVolume</name><direction> in </direction><relatedStateVariable>Volume"
        "</relatedStateVariable></argument></argumentList></action>"
        "<action><name>GetThing</name><argumentList>"
        "<argument><name>Result</name><direction>out</direction><retval/><relatedStateVariable>Unknown"
        "</relatedStateVariable></argument></argumentList></action>"
        "<action><name>NoArguments</name></action>"
        "<action><name>BadDirection</name><argumentList><argument><name>X</name><direction>inout</direction>"
        "</argument></argumentList></action>"
        "<action><name>Unnamed</name><argumentList><argument><direction>in</direction></argument></"
        "argumentList>"
        "</action>"
        "<action><argumentList/></action>"
        "</actionList><serviceStateTable>"
        "<stateVariable><name>A_ARG_TYPE_InstanceID</name><dataType>ui4</dataType></stateVariable>"
        "<stateVariable><name>A_ARG_TYPE_Channel</name><dataType>string</dataType></stateVariable>"
        "<stateVariable><name>Volume</name><dataType>ui2</dataType></stateVariable>"
        "</serviceStateTable></scpd>";
    Scpd scpd;
    ASSERT_TRUE(ParseScpd(xml, &scpd));
    // Six actions are declared and three are kept. BadDirection, Unnamed and the action without a
    // name are dropped whole: one bad argument costs its action, but it does not fail the
    // document.
    ASSERT_EQ(scpd.actions.size(), 3u);
    const ScpdAction* set = scpd.FindAction("SetVolume");
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->arguments.size(), 3u);
    EXPECT_EQ(set->arguments[0].name, "InstanceID");
    EXPECT_EQ(set->arguments[0].dataType, "ui4");
    EXPECT_FALSE(set->arguments[1].out);
    EXPECT_EQ(set->arguments[2].dataType, "ui2");
    const ScpdAction* get = scpd.FindAction("GetThing");
    ASSERT_NE(get, nullptr);
    EXPECT_TRUE(get->arguments[0].out);
    EXPECT_TRUE(get->arguments[0].retval);
    // No state variable is called Unknown, so the argument falls back to string and its action is
    // kept.
    EXPECT_EQ(get->arguments[0].dataType, "string") << "unknown variable";
    EXPECT_NE(scpd.FindAction("NoArguments"), nullptr);
    EXPECT_EQ(scpd.FindAction("BadDirection"), nullptr);
    EXPECT_EQ(scpd.FindAction("Unnamed"), nullptr);
    EXPECT_EQ(scpd.FindAction("setvolume"), nullptr) << "names match exactly";

    // Well-formed XML with another root is refused, just like text that is not XML.
    EXPECT_FALSE(ParseScpd("<root/>", &scpd));
    EXPECT_FALSE(ParseScpd("garbage", &scpd));
}

namespace {

struct InCase {
    const char* name;
    VARIANT value;
    const char* dataType;
    bool ok;
    const char* text;
};

// One text to be read as dataType. Refused cases have zero for vt and intVal, and neither is
// compared there.
struct OutCase {
    const char* text;
    const char* dataType;
    bool ok;
    VARTYPE vt;
    // The bits of the number at its own width, without sign extension: -1 as i2 is 0xFFFF. For
    // VT_BSTR the text is compared instead and this stays zero.
    std::uint64_t intVal;
};

}  // namespace

// Two types count here. The VARIANT's own type tells how many bits to read and whether they are
// signed; the data type sets the range the number must fit. A number outside that range fails the
// call instead of being cut: 70000 as ui2 is refused.
TEST(ActionValues, InArgumentsAreWrittenByTheirDataType) {
    VARIANT array;
    array.vt = VT_ARRAY | VT_VARIANT;
    // Of 0x10046 only the low 16 bits count, 0x0046 or 70, and 0xFFFB as a signed 16-bit number is
    // -5. A BSTR for a numeric type is parsed and written anew, so " 42 " loses its spaces, while
    // for r8 it passes as it stands. The UTF-8 literal is split because the c of "che" is a hex
    // digit and would be read as part of the escape before it.
    const std::vector<InCase> cases = {
        {"UI4 0 as ui4", MakeUI4(0), "ui4", true, "0"},
        {"UI4 max as ui4", MakeUI4(0xFFFFFFFFu), "ui4", true, "4294967295"},
        {"UI2 70 as ui2", MakeUI2(70), "ui2", true, "70"},
        {"UI2 keeps only its 16 bits", Typed(VT_UI2, 0x10046), "ui2", true, "70"},
        {"UI4 70000 does not fit ui2", MakeUI4(70000), "ui2", false, ""},
        {"UI1 255 as ui1", Typed(VT_UI1, 255), "ui1", true, "255"},
        {"I2 -5 as i2", Typed(VT_I2, 0xFFFB), "i2", true, "-5"},
        {"I2 -5 does not fit ui2", Typed(VT_I2, 0xFFFB), "ui2", false, ""},
        {"I4 min as i4", Typed(VT_I4, 0x80000000u), "i4", true, "-2147483648"},
        {"I1 -128 as i1", Typed(VT_I1, 0x80), "i1", true, "-128"},
        {"UI1 200 does not fit i1", Typed(VT_UI1, 200), "i1", false, ""},
        {"BOOL as boolean", Typed(VT_BOOL, 1), "boolean", true, "1"},
        {"number as string", MakeUI4(12), "string", true, "12"},
        {"BSTR as string", MakeBSTR(u"Master"), "string", true, "Master"},
        {"BSTR unicode as UTF-8", MakeBSTR(u"K\u00fcche"), "string", true,
         "K\xc3\xbc"
         "che"},
        {"empty BSTR", MakeBSTR(u""), "string", true, ""},
        {"BSTR number as ui2", MakeBSTR(u" 42 "), "ui2", true, "42"},
        {"BSTR out of range as ui2", MakeBSTR(u"65536"), "ui2", false, ""},
        {"BSTR not a number as ui4", MakeBSTR(u"4x"), "ui4", false, ""},
        {"BSTR for an unknown type", MakeBSTR(u"1.5"), "r8", true, "1.5"},
        {"empty VARIANT", VARIANT{}, "string", false, ""},
        {"array", array, "string", false, ""},
    };
    for (const InCase& c : cases) {
        std::string text;
        ASSERT_EQ(ArgumentToText(c.value, c.dataType, &text), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

TEST(ActionValues, OutArgumentsAreTypedByTheirDataType) {
    // Limits are tried on both sides: 65535 fits ui2 and 65536 does not. White space around a
    // number and a leading plus are accepted; trailing letters and empty text are not. A number
    // too long even for 64 bits must fail rather than wrap round to one that fits. A boolean does
    // not become VT_BOOL: its text comes back as a BSTR.
    const std::vector<OutCase> cases = {
        {"42", "ui2", true, VT_UI2, 42},
        {" 42\n", "ui2", true, VT_UI2, 42},
        {"65535", "ui2", true, VT_UI2, 65535},
        {"65536", "ui2", false, 0, 0},
        {"-1", "ui2", false, 0, 0},
        {"4294967295", "ui4", true, VT_UI4, 4294967295u},
        {"4294967296", "ui4", false, 0, 0},
        {"255", "ui1", true, VT_UI1, 255},
        {"-1", "i2", true, VT_I2, 0xFFFF},
        {"-2147483648", "i4", true, VT_I4, 0x80000000u},
        {"2147483648", "i4", false, 0, 0},
        {"-129", "i1", false, 0, 0},
        {"+7", "i1", true, VT_I1, 7},
        {"", "ui4", false, 0, 0},
        {"12a", "ui4", false, 0, 0},
        {"99999999999999999999999", "ui4", false, 0, 0},
        {"1", "boolean", true, VT_BSTR, 0},
        {"abc", "string", true, VT_BSTR, 0},
    };
    for (const OutCase& c : cases) {
        VARIANT v;
        ASSERT_EQ(TextToVariant(c.text, c.dataType, &v), c.ok) << c.text << " as " << c.dataType;
        if (c.ok) {
            EXPECT_EQ(v.vt, c.vt) << c.text;
            if (c.vt == VT_BSTR) {
                EXPECT_EQ(v.bstrVal, Widen(c.text));
            } else {
                EXPECT_EQ(v.intVal, c.intVal) << c.text;
            }
        }
    }
}
