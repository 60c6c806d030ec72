// The command line as the program reads it: each option into its setting, a wrong value an error
// (exit code 2, one line saying what), and which command lines run without any display.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QStringList>

#include "app/command_line.h"

namespace {

struct Case {
    const char* name;
    // The words after the program's name, which the test puts in front itself.
    std::vector<const char*> arguments;
    std::optional<int> exitCode;  // nothing: the program runs
    // What it runs with (when it runs).
    bool headless = false;
    bool list = false;
    std::optional<std::string> configFile{};
    std::vector<std::string> renderers{};
    std::optional<StreamFormat> format{};
    std::optional<std::uint32_t> rate{};
    const char* error = "";  // what stderr says (when it does not run and does not answer)
};

// Builds a case that must end with exit code 2. `error` is the message without the "sonvelle: " in
// front and the newline behind, which the test adds.
Case Refused(const char* name, std::vector<const char*> arguments, const char* error) {
    Case c{name, std::move(arguments), 2};
    c.error = error;
    return c;
}

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as Case.
// Failures then show the case's name instead of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ReadCommandLineTest : public ::testing::TestWithParam<Case> {};

// Runs one command line through ReadCommandLine and follows one of two paths: when an exit code
// comes back, only the output is checked; when none does, the settings read are compared field by
// field.
TEST_P(ReadCommandLineTest, ReadsOrRefuses) {
    const Case& c = GetParam();
    QStringList arguments{QStringLiteral("sonvelle")};
    for (const char* argument : c.arguments) {
        arguments << QString::fromUtf8(argument);
    }
    CommandLine read;
    testing::internal::CaptureStderr();
    // Standard output is captured to keep a help text out of the test's log, and its content is
    // dropped below.
    testing::internal::CaptureStdout();
    const std::optional<int> exitCode = ReadCommandLine(arguments, read);
    // Both captures end before the first assertion, which may leave the test early, and the text
    // is then at hand for its message.
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(exitCode, c.exitCode) << err;
    if (exitCode) {
        // Compares the first line alone, so text after it is allowed. With empty stderr, find
        // gives npos, npos + 1 wraps to 0 and the substring is empty, which is what exit code 0
        // expects. A refusal without a newline would also become empty and so fail.
        EXPECT_EQ(err.substr(0, err.find('\n') + 1),
                  *exitCode == 0 ? "" : std::string("sonvelle: ") + c.error + "\n");
        return;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(read.headless, c.headless);
    EXPECT_EQ(read.list, c.list);
    EXPECT_EQ(read.configFile, c.configFile);
    std::vector<std::string> renderers;
    // Names are narrowed back to bytes, so the case with a two-byte UTF-8 letter checks the
    // conversion in both directions.
    for (const platform::WString& name : read.flags.renderers) {
        renderers.push_back(platform::Narrow(name));
    }
    EXPECT_EQ(renderers, c.renderers);
    EXPECT_EQ(read.flags.global.format, c.format);
    EXPECT_EQ(read.flags.global.rate, c.rate);
    // Options given on the command line land in the global settings or the renderer list; none of
    // them creates a section.
    EXPECT_TRUE(read.flags.sections.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Options, ReadCommandLineTest,
    ::testing::Values(
        Case{"Nothing", {}, std::nullopt},
        Case{"Everything",
             {"--headless", "--renderer", "Kitchen", "--renderer=uuid:5f2a", "--config", "/etc/x.conf",
              "--format", "FLAC", "--rate=48000"},
             std::nullopt, true, false, "/etc/x.conf", {"Kitchen", "uuid:5f2a"}, StreamFormat::Flac, 48000},
        Case{"List", {"--list"}, std::nullopt, false, true},
        Case{"NameWithSpacesAndUtf8", {"--renderer", "K\xC3\xBC" "che 2"}, std::nullopt, false, false, {},
             {"K\xC3\xBC" "che 2"}},
        // The value of an option is taken whatever it looks like.
        Case{"ValueThatLooksLikeAnOption", {"--renderer", "--list"}, std::nullopt, false, false, {},
             {"--list"}},
        Case{"LastFormatWins", {"--format", "l16", "--format", "wav"}, std::nullopt, false, false, {}, {},
             StreamFormat::Wav},
        Refused("BadFormat", {"--format", "mp3"}, "--format 'mp3' is not one of wav, flac, l16"),
        Refused("BadRate", {"--rate", "22050"}, "--rate '22050' is not one of 32000, 44100, 48000"),
        Refused("RateWithUnit", {"--rate", "48000Hz"}, "--rate '48000Hz' is not one of 32000, 44100, 48000"),
        Refused("EmptyRenderer", {"--renderer", " "},
                "--renderer needs a renderer's friendly name, UDN or IPv4 address"),
        Refused("EmptyConfig", {"--config="}, "--config needs a file name"),
        Refused("TwoConfigs", {"--config", "a", "--config", "b"}, "--config is given more than once"),
        Refused("MissingValue", {"--renderer"}, "Missing value after '--renderer'."),
        Refused("Unknown", {"--bogus"}, "Unknown option 'bogus'."),
        Refused("Stray", {"Kitchen"}, "unexpected argument 'Kitchen'"),
        Case{"HelpAnswers", {"--headless", "--help"}, 0}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });
// clang-format on

TEST(CommandLineWantsNoDisplay, OnlyHeadlessOrListAsOptionsOfTheirOwn) {
    // CommandLineWantsNoDisplay looks at the raw argc and argv, so these cases need neither a
    // QStringList nor a Qt application.
    struct NoDisplayCase {
        std::vector<const char*> arguments;
        bool noDisplay;
    };
    // A word that follows an option taking a value belongs to that option. In "--config --list
    // --rate --headless" both candidates are values, so the answer is false, while
    // "--renderer=Den" carries its value itself and leaves the next word free to count. After a
    // bare "--" nothing is an option any more.
    const NoDisplayCase cases[] = {
        {{}, false},
        {{"--headless"}, true},
        {{"--renderer", "Den", "--list"}, true},
        {{"--renderer", "--headless"}, false},  // a renderer named "--headless"
        {{"--config", "--list", "--rate", "--headless"}, false},
        {{"--renderer=Den", "--headless"}, true},
        {{"--", "--headless"}, false},
        {{"--headless=yes"}, false},  // not the option (the parser refuses it later)
        {{"-platform", "offscreen"}, false},
    };
    for (const NoDisplayCase& c : cases) {
        // The casts only fit the char** parameter. The strings are literals, so the function must
        // not write to them.
        std::vector<char*> argv{const_cast<char*>("sonvelle")};
        std::string joined;
        for (const char* argument : c.arguments) {
            argv.push_back(const_cast<char*>(argument));
            joined += std::string(" ") + argument;
        }
        // Ends the array with a null as main's argv does. It is not part of the count, hence the
        // minus one: for "--headless" alone the vector holds three entries and argc is 2.
        argv.push_back(nullptr);
        EXPECT_EQ(CommandLineWantsNoDisplay(static_cast<int>(argv.size()) - 1, argv.data()), c.noDisplay)
            << joined;
    }
}

}  // namespace
