// The config file: what each line gives and what each bad line says (FILE:LINE), how the file is
// found and read (missing, too large, not a regular file), how the flags override it, and the fuzz
// corpus replayed through the parser.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/config_file.h"
#include "config_fuzz_target.h"

namespace {

namespace fs = std::filesystem;
using platform::WString;

// What a parsed file gave, in a form a table can spell.
struct Parsed {
    std::vector<std::string> renderers;
    // Empty means the text gave no such key before its first section, so a table can tell a key
    // left out from one that was set.
    std::optional<StreamFormat> format;
    std::optional<std::uint32_t> rate;
    // name, format, rate, delay
    struct Section {
        std::string name;
        std::optional<StreamFormat> format;
        std::optional<std::uint32_t> rate;
        // Zero is a value of its own here: "[Den]" with "delay = 0" must come out as 0, while a
        // section without the key comes out empty.
        std::optional<std::uint32_t> delay;
        friend bool operator==(const Section&, const Section&) = default;
    };
    // Compared element by element, so an expected value has to list the sections in the order in
    // which ProgramSettings iterates over them.
    std::vector<Section> sections;
    friend bool operator==(const Parsed&, const Parsed&) = default;
};

// Narrows the platform strings to plain ones and flattens each section's name and settings into
// one row, so that expected values can be written as braced literals and compared with a single
// ==.
Parsed Spell(const ProgramSettings& settings) {
    Parsed parsed;
    for (const WString& name : settings.renderers) {
        parsed.renderers.push_back(platform::Narrow(name));
    }
    parsed.format = settings.global.format;
    parsed.rate = settings.global.rate;
    for (const auto& [name, own] : settings.sections) {
        parsed.sections.push_back({platform::Narrow(name), own.format, own.rate, own.delayMs});
    }
    return parsed;
}

// GoogleTest finds this overload by argument-dependent lookup when an EXPECT_EQ on two Parsed
// values fails. An unset value prints as "-", which keeps it distinct from a delay of 0 in the
// failure message.
void PrintTo(const Parsed& parsed, std::ostream* os) {
    *os << "renderers:";
    for (const auto& r : parsed.renderers) {
        *os << " [" << r << "]";
    }
    *os << " format " << (parsed.format ? StreamFormatName(*parsed.format) : "-") << " rate "
        << (parsed.rate ? std::to_string(*parsed.rate) : "-") << " sections:";
    for (const auto& s : parsed.sections) {
        *os << " [" << s.name << " " << (s.format ? StreamFormatName(*s.format) : "-") << " "
            << (s.rate ? std::to_string(*s.rate) : "-") << " " << (s.delay ? std::to_string(*s.delay) : "-")
            << "]";
    }
}

struct GoodCase {
    const char* name;
    // Holds the file's text as bytes; the cases spell the byte order mark, the CR LF endings and
    // the two-byte ü out as escapes, so they don't depend on how this source is encoded.
    std::string text;
    Parsed expected;
};

// GoogleTest prints the parameter of a failing case through this overload; the name alone is
// enough to find the row in the table.
void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigTextGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ConfigTextGood, GivesTheSettings) {
    ProgramSettings settings;
    std::string error;
    // Fatal on failure, so a refused text shows the parser's message rather than a second failure
    // from comparing settings that were not fully read.
    ASSERT_TRUE(ParseConfigText(GetParam().text, "my.conf", settings, error)) << error;
    EXPECT_EQ(Spell(settings), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigTextGood,
    ::testing::Values(
        GoodCase{"Empty", "", {}},
        GoodCase{"CommentsAndBlankLines", "# a comment\n   # indented\n\n \t \n", {}},
        GoodCase{"EveryKey",
                 "renderer = Kitchen\nrenderer = uuid:5f2a\nrenderer = 192.168.1.40\n"
                 "format = flac\nrate = 48000\n"
                 "[Kitchen]\nformat = wav\nrate = 44100\ndelay = 250\n[Den]\ndelay = 0\n",
                 {{"Kitchen", "uuid:5f2a", "192.168.1.40"},
                  StreamFormat::Flac,
                  48000,
                  {{"Kitchen", StreamFormat::Wav, 44100, 250}, {"Den", {}, {}, 0}}}},
        // Keys and format names in any case; spaces around '=' or none; quotes keep a name's spaces.
        GoodCase{"CaseSpacesQuotes",
                 "RENDERER=\"Living Room \"\n  Format\t=  L16  \n[ Living Room ]\nDELAY=3000\n",
                 {{"Living Room "}, StreamFormat::L16, {}, {{"Living Room", {}, {}, 3000}}}},
        // A '#' inside a value is part of it: only whole lines are comments.
        GoodCase{"HashInName", "renderer = Kitchen #2\n", {{"Kitchen #2"}, {}, {}, {}}},
        GoodCase{"ByteOrderMarkAndCrLf",
                 "\xEF\xBB\xBFrenderer = K\xC3\xBC" "che\r\n[K\xC3\xBC" "che]\r\ndelay = 7\r\n",
                 {{"K\xC3\xBC" "che"}, {}, {}, {{"K\xC3\xBC" "che", {}, {}, 7}}}},
        GoodCase{"NoFinalNewLine", "rate = 32000", {{}, {}, 32000, {}}}),
    [](const ::testing::TestParamInfo<GoodCase>& param) { return std::string(param.param.name); });
// clang-format on

struct BadCase {
    const char* name;
    // A std::string and not a const char*, because the NulByte case has a NUL in the middle: its
    // explicit length of 15 counts 12 bytes up to the "a", then the NUL, "b" and the newline.
    // Built from a bare literal, the text would end at the NUL and the case would test something
    // else.
    std::string text;
    const char* error;  // the whole message
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigTextBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigTextBad, NamesTheFileAndTheLine) {
    ProgramSettings settings;
    std::string error;
    EXPECT_FALSE(ParseConfigText(GetParam().text, "my.conf", settings, error));
    // The whole message is compared, so rewording one in the parser, or adding a key or format to
    // the lists it prints, means changing the table as well.
    EXPECT_EQ(error, GetParam().error);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigTextBad,
    ::testing::Values(
        BadCase{"UnknownKey", "# ok\nrenderer = a\nvolume = 3\n",
                "my.conf:3: unknown key 'volume' (known: renderer, format and rate; "
                "in a [NAME] section: format, rate and delay)"},
        BadCase{"BadFormat", "format = mp3\n", "my.conf:1: format 'mp3' is not one of wav, flac, l16"},
        BadCase{"BadRate", "\n[a]\nrate = 22050\n",
                "my.conf:3: rate '22050' is not one of 32000, 44100, 48000"},
        BadCase{"DelayTooLong", "[a]\ndelay = 3001\n",
                "my.conf:2: delay '3001' is not a whole number of milliseconds from 0 to 3000"},
        BadCase{"DelayNotANumber", "[a]\ndelay = -5\n",
                "my.conf:2: delay '-5' is not a whole number of milliseconds from 0 to 3000"},
        BadCase{"DelayHuge", "[a]\ndelay = 99999999999999999999\n",
                "my.conf:2: delay '99999999999999999999' is not a whole number of milliseconds "
                "from 0 to 3000"},
        BadCase{"DelayOutsideSection", "delay = 10\n",
                "my.conf:1: delay belongs in a renderer's [NAME] section"},
        BadCase{"RendererInSection", "[a]\nrenderer = b\n",
                "my.conf:2: renderer = belongs before the first [NAME] section"},
        BadCase{"EmptyRenderer", "renderer =   \n",
                "my.conf:1: renderer = needs a renderer's friendly name, UDN or IPv4 address"},
        BadCase{"KeyTwice", "rate = 44100\nformat = wav\nrate = 48000\n",
                "my.conf:3: rate is given twice before the first section (first on line 1)"},
        BadCase{"KeyTwiceInSection", "[a]\ndelay = 1\n[b]\ndelay = 1\ndelay = 2\n",
                "my.conf:5: delay is given twice in this section (first on line 4)"},
        BadCase{"SectionTwiceAnyCase", "[Kitchen]\n[ kitchen ]\n",
                "my.conf:2: section [kitchen] is given twice (first on line 1)"},
        BadCase{"EmptySection", "[  ]\n",
                "my.conf:1: a section needs a renderer's name, UDN or address between the brackets"},
        BadCase{"OpenSection", "[Kitchen\n",
                "my.conf:1: a section line is '[NAME]', with the renderer's name between the brackets"},
        BadCase{"NoEquals", "renderer Kitchen\n",
                "my.conf:1: expected 'key = value' or '[NAME]', not 'renderer Kitchen'"},
        BadCase{"NotUtf8", "renderer = \xFF\n", "my.conf:1: not UTF-8 text"},
        BadCase{"Overlong", "renderer = \xC0\xAF\n", "my.conf:1: not UTF-8 text"},
        BadCase{"CutShort", "renderer = K\xC3", "my.conf:1: not UTF-8 text"},
        BadCase{"NulByte", std::string("renderer = a\0b\n", 15),
                "my.conf:1: a NUL byte: this is not a text file"}),
    [](const ::testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });
// clang-format on

// A scratch directory and the environment variables a test changes, put back afterwards.
class ConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/sonvelle-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
            const char* value = std::getenv(name);
            // The value is copied at once, since a later setenv may invalidate the pointer getenv
            // returned. A variable that was not set is kept as nullopt, apart from one set to an
            // empty string.
            saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                // Setting the variable to an empty string instead would leave later tests in this
                // process with an environment that differs from the one they started with.
                unsetenv(name.c_str());
            }
        }
        fs::remove_all(dir);
    }
    // Creates missing parent directories, so a name such as "config/sonvelle/sonvelle.conf" works
    // in an empty scratch directory, and replaces a file that is already there. Returns the full
    // path, which the tests expect at the start of error messages.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        // Binary mode writes the bytes as given. The stream is a temporary, so it is flushed and
        // closed at the end of this statement, before a caller reads the file.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string dir;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ConfigFiles, DefaultPathFollowsXdgConfigHomeElseHome) {
    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/srv/config", 1);
    EXPECT_EQ(DefaultConfigPath(), "/srv/config/sonvelle/sonvelle.conf");
    // An empty or relative XDG_CONFIG_HOME counts as not set, as the XDG base directory rules ask;
    // otherwise the path would depend on the directory the program was started in.
    for (const char* notAbsolute : {"", "relative/config"}) {
        setenv("XDG_CONFIG_HOME", notAbsolute, 1);
        EXPECT_EQ(DefaultConfigPath(), "/home/someone/.config/sonvelle/sonvelle.conf") << notAbsolute;
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(DefaultConfigPath(), "/home/someone/.config/sonvelle/sonvelle.conf");
}

TEST_F(ConfigFiles, ReadsOnlyASmallRegularFile) {
    ProgramSettings settings;
    std::string error;
    // Missing is a result apart from Failed, so that a caller can accept an absent file and still
    // refuse one that is there but bad.
    EXPECT_EQ(ReadConfigFile(dir + "/none.conf", settings, error), ConfigRead::Missing);

    const std::string good = Write("good.conf", "renderer = Den\n");
    EXPECT_EQ(ReadConfigFile(good, settings, error), ConfigRead::Read) << error;
    ASSERT_EQ(settings.renderers.size(), 1u);

    // The first line is valid and the second is not, so one bad line is enough to fail the whole
    // read.
    const std::string bad = Write("bad.conf", "renderer = Den\nrate = 1\n");
    EXPECT_EQ(ReadConfigFile(bad, settings, error), ConfigRead::Failed);
    EXPECT_EQ(error, bad + ":2: rate '1' is not one of 32000, 44100, 48000");

    // At the limit it is read; one byte more is refused, whatever it holds.
    const std::string line = "# " + std::string(62, 'x') + "\n";
    std::string atLimit;
    // Each line is 65 bytes ("# ", 62 x's and a newline), so the loop overshoots. With a limit of
    // 65536 bytes it stops after 1009 lines at 65585 bytes; the resize cuts that to 65535 and the
    // newline added next makes exactly 65536. The line that was cut still starts with '#', so it
    // stays a comment.
    while (atLimit.size() < kMaxConfigFileBytes) {
        atLimit += line;
    }
    atLimit.resize(kMaxConfigFileBytes - 1);
    atLimit += "\n";
    EXPECT_EQ(ReadConfigFile(Write("limit.conf", atLimit), settings, error), ConfigRead::Read) << error;
    // The extra "#" would be a valid comment line by itself, so only the size can be the reason
    // for the refusal.
    const std::string large = Write("large.conf", atLimit + "#");
    EXPECT_EQ(ReadConfigFile(large, settings, error), ConfigRead::Failed);
    EXPECT_EQ(error, large + ": larger than 64 KiB; is it the right file?");

    EXPECT_EQ(ReadConfigFile(dir, settings, error), ConfigRead::Failed);
    EXPECT_EQ(error, dir + ": not a regular file");
    // A FIFO where the file belongs neither hangs the start nor is read.
    const std::string fifo = dir + "/fifo.conf";
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
    // here without end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ReadConfigFile(fifo, settings, error), ConfigRead::Failed);
    EXPECT_EQ(error, fifo + ": not a regular file");
}

TEST_F(ConfigFiles, FlagsOverrideTheFileAndAMissingFileCountsOnlyWhenNamed) {
    // Points the default path into the scratch directory, so the config file of the user running
    // the tests plays no part.
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    CommandLine commandLine;
    ProgramSettings settings;
    // No file at the default place: the defaults, no error.
    ASSERT_EQ(ReadSettings(commandLine, settings), std::nullopt);
    EXPECT_EQ(Spell(settings), Parsed{});

    Write("config/sonvelle/sonvelle.conf",
          "renderer = Den\nformat = l16\n[Den]\nformat = wav\nrate = 44100\ndelay = 120\n");
    // The same settings object is passed to each call, and each expectation is a complete value,
    // so results left from an earlier call would show up as a mismatch.
    ASSERT_EQ(ReadSettings(commandLine, settings), std::nullopt);
    EXPECT_EQ(Spell(settings),
              (Parsed{{"Den"}, StreamFormat::L16, {}, {{"Den", StreamFormat::Wav, 44100, 120}}}));

    // Each flag replaces what the file says of it, in its sections too; the rest of the file stays.
    commandLine.flags.renderers = {u"Kitchen", u"Hall"};
    commandLine.flags.global.format = StreamFormat::Flac;
    ASSERT_EQ(ReadSettings(commandLine, settings), std::nullopt);
    // The format flag also clears the "wav" in [Den], since a section's own value would otherwise
    // win over the flag for that renderer. Its rate of 44100 and delay of 120 stay, as no flag
    // spoke of them.
    EXPECT_EQ(Spell(settings),
              (Parsed{{"Kitchen", "Hall"}, StreamFormat::Flac, {}, {{"Den", {}, 44100, 120}}}));
    // Clears the renderer and format flags first, so that "Den" and l16 from the file come back
    // and only the rate is overridden: 48000 globally, with the 44100 in [Den] dropped.
    commandLine.flags = ProgramSettings{};
    commandLine.flags.global.rate = 48000;
    ASSERT_EQ(ReadSettings(commandLine, settings), std::nullopt);
    EXPECT_EQ(Spell(settings),
              (Parsed{{"Den"}, StreamFormat::L16, 48000, {{"Den", StreamFormat::Wav, {}, 120}}}));

    // --config replaces the default file; one that is missing is an error.
    commandLine = CommandLine{};
    // The default file still exists at this point and names "Den"; getting only "Attic" shows that
    // the two files are not merged.
    commandLine.configFile = Write("other.conf", "renderer = Attic\n");
    ASSERT_EQ(ReadSettings(commandLine, settings), std::nullopt);
    EXPECT_EQ(Spell(settings), (Parsed{{"Attic"}, {}, {}, {}}));
    commandLine.configFile = dir + "/missing.conf";
    testing::internal::CaptureStderr();
    // A value in the returned optional is the exit code with which to stop, while nullopt means
    // the start may go on.
    EXPECT_EQ(ReadSettings(commandLine, settings), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sonvelle: " + dir + "/missing.conf: no such file\n");

    // A bad default file stops the start too.
    commandLine = CommandLine{};
    Write("config/sonvelle/sonvelle.conf", "renderer = Den\n\nrate = fast\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadSettings(commandLine, settings), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sonvelle: " + dir +
                  "/config/sonvelle/sonvelle.conf:3: rate 'fast' is not one of 32000, 44100, 48000\n");
}

TEST(ConfigFileCorpus, EverySeedGoesThroughTheParser) {
    const fs::path folder = fs::path(SONVELLE_FUZZ_CORPUS) / "config_file";
    // Must be fatal: directory_iterator throws on a folder that does not exist, which would hide
    // the path that was looked for.
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        // An empty seed is passed with size 0 and a data pointer that may be null, so the target
        // must not read through it in that case. Most of the check is that the call returns at
        // all, since a crash would end the test program.
        EXPECT_EQ(
            sonvelle_fuzz::FuzzConfigFile(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            0);
        ++files;
    }
    // Without this, an empty folder would let the test pass with nothing parsed.
    EXPECT_GT(files, 0) << folder << " holds no seeds";
}

}  // namespace
