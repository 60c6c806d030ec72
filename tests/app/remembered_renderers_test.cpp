// The dialog's choice kept for the next start: written and read back, refused where it is unsafe,
// and never read beyond what this version wrote.
#include "app/remembered_renderers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remembered_fuzz_target.h"

namespace {

// Gives each test a directory tree of its own, so nothing one test saves is seen by another.
class RememberedRenderersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sonvelle-remembered-XXXXXX";
        // mkdtemp writes the generated name over the X's, so the pattern has to be a writable
        // array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        // Only the root exists at this point; the first save has to create both levels below it.
        m_dir = m_root + "/state/sonvelle";
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    std::string m_root;
    std::string m_dir;
};

TEST_F(RememberedRenderersTest, AChoiceIsReadBackAsItWasSaved) {
    const RememberedRenderers choice = {{u"uuid:1111", u"Kitchen"}, {u"uuid:2222", u"Salle à manger"}};
    ASSERT_TRUE(SaveRememberedRenderers(m_dir, choice));
    const RememberedRenderers read = LoadRememberedRenderers(m_dir);
    // Fatal on a wrong size, because read[1] below would otherwise index past the end.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].identity, u"uuid:2222");
    EXPECT_EQ(read[1].friendlyName, u"Salle à manger");
    // An empty choice is remembered as nothing chosen, which reads as nothing remembered.
    ASSERT_TRUE(SaveRememberedRenderers(m_dir, {}));
    EXPECT_TRUE(LoadRememberedRenderers(m_dir).empty());
    // The mask leaves the nine rwx bits, so this demands exactly 0700.
    EXPECT_EQ(std::filesystem::status(m_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(RememberedRenderersTest, NothingIsReadOrWrittenInADirectoryOthersCanWrite) {
    ASSERT_TRUE(SaveRememberedRenderers(m_dir, {{u"uuid:1", u"Kitchen"}}));
    // The save above left a usable list in place, so the empty result below comes from the mode
    // and not from a missing file.
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    EXPECT_TRUE(LoadRememberedRenderers(m_dir).empty());
    EXPECT_FALSE(SaveRememberedRenderers(m_dir, {{u"uuid:2", u"Den"}}));
}

// Whatever stands in the file's place, the start goes on with nothing remembered; each file that is
// there but cannot be used is said in one line on stderr, a missing one in none.
TEST_F(RememberedRenderersTest, AFileThatCannotBeReadIsSaidInOneLineAndNothingIsRemembered) {
    struct Case {
        const char* what;
        // An ASSERT inside a maker returns from that lambda only: the failure is recorded, but the
        // loop still goes on to the load.
        std::function<void(const std::string& path)> make;
        int lines;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}, 0},
        {"a directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, 1},
        {"a FIFO no one writes to",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 1},
        {"another program's text",
         [](const std::string& path) { std::ofstream(path) << "renderer = Kitchen\n"; }, 1},
        {"unreadable",
         [](const std::string& path) {
             // The temporary stream is closed at the end of this statement, so the text is on file
             // before the mode goes to 0. The text itself is valid, which leaves the mode as the
             // only obstacle.
             std::ofstream(path) << "sonvelle-renderers 1\nuuid:a\tA\n";
             ASSERT_EQ(::chmod(path.c_str(), 0), 0);
         },
         ::geteuid() == 0 ? 0 : 1},  // root reads it all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The save makes the directory anew with an accepted mode; the list is then removed
        // because mkdir and mkfifo fail on a path that exists.
        std::filesystem::remove_all(m_dir);
        ASSERT_TRUE(SaveRememberedRenderers(m_dir, {}));
        std::filesystem::remove(m_dir + "/renderers");
        c.make(m_dir + "/renderers");
        testing::internal::CaptureStderr();
        // With the FIFO, a plain blocking open for reading would wait for a writer and hang the
        // test here.
        const RememberedRenderers read = LoadRememberedRenderers(m_dir);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), c.lines) << said;
        if (c.lines == 1) {
            EXPECT_NE(said.find("first one found plays"), std::string::npos) << said;
        }
        // Mode 0 does not stop root, who gets the one entry uuid:a.
        EXPECT_EQ(read.size(), ::geteuid() == 0 && std::string(c.what) == "unreadable" ? 1u : 0u);
    }
}

TEST(RememberedRenderersText, OnlyAListOfThisVersionIsRead) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
        std::size_t count;
    };
    // The overlong text is a valid header plus one line without a tab, a form the second case
    // accepts, so only its length of 70022 bytes can get it refused.
    const Case cases[] = {
        {"two entries", "sonvelle-renderers 1\nuuid:a\tA\nuuid:b\t\n", true, 2},
        {"a name with blanks, no tab at all", "sonvelle-renderers 1\nuuid:a\tLiving  Room\nuuid:c\n", true,
         2},
        {"header only", "sonvelle-renderers 1\n", true, 0},
        {"a later version", "sonvelle-renderers 2\nuuid:a\tA\n", false, 0},
        {"no header", "uuid:a\tA\n", false, 0},
        {"an entry without an identity", "sonvelle-renderers 1\n\tA\n", false, 0},
        {"too long", "sonvelle-renderers 1\n" + std::string(70000, 'x') + "\n", false, 0},
    };
    for (const Case& c : cases) {
        // A bare header yields a list with no entries, while refused text yields no list at all.
        const auto parsed = ParseRememberedRenderers(c.text);
        EXPECT_EQ(parsed.has_value(), c.readable) << c.what;
        if (parsed) {
            EXPECT_EQ(parsed->size(), c.count) << c.what;
        }
    }
    // What cannot be written as a line is left out, never written broken.
    const std::string text = FormatRememberedRenderers({{u"uuid:a\nuuid:b", u"A"}, {u"uuid:c", u"C\tD"}});
    EXPECT_EQ(text, "sonvelle-renderers 1\nuuid:c\t\n");
}

TEST(RememberedRenderersCorpus, EverySeedGoesThroughTheParser) {
    const std::filesystem::path folder = std::filesystem::path(SONVELLE_FUZZ_CORPUS) / "remembered_renderers";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        EXPECT_EQ(sonvelle_fuzz::FuzzRememberedRenderers(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                         bytes.size()),
                  0);
        ++files;
    }
    // Without this, an empty folder would pass with nothing tried.
    EXPECT_GT(files, 0) << folder << " holds no seeds";
}

}  // namespace
