// The dialog's choice kept for the next start: written and read back, refused where it is unsafe,
// and never read beyond what this version wrote.
#include "app/remembered_renderers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

class RememberedRenderersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sonvelle-remembered-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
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
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].identity, u"uuid:2222");
    EXPECT_EQ(read[1].friendlyName, u"Salle à manger");
    // An empty choice is remembered as nothing chosen, which reads as nothing remembered.
    ASSERT_TRUE(SaveRememberedRenderers(m_dir, {}));
    EXPECT_TRUE(LoadRememberedRenderers(m_dir).empty());
    EXPECT_EQ(std::filesystem::status(m_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

TEST_F(RememberedRenderersTest, NothingIsReadOrWrittenInADirectoryOthersCanWrite) {
    ASSERT_TRUE(SaveRememberedRenderers(m_dir, {{u"uuid:1", u"Kitchen"}}));
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    EXPECT_TRUE(LoadRememberedRenderers(m_dir).empty());
    EXPECT_FALSE(SaveRememberedRenderers(m_dir, {{u"uuid:2", u"Den"}}));
}

TEST(RememberedRenderersText, OnlyAListOfThisVersionIsRead) {
    struct Case {
        const char* what;
        std::string text;
        bool readable;
        std::size_t count;
    };
    const Case cases[] = {
        {"two entries", "sonvelle-renderers 1\nuuid:a\tA\nuuid:b\t\n", true, 2},
        {"a name with blanks, no tab at all", "sonvelle-renderers 1\nuuid:a\tLiving  Room\nuuid:c\n", true, 2},
        {"header only", "sonvelle-renderers 1\n", true, 0},
        {"a later version", "sonvelle-renderers 2\nuuid:a\tA\n", false, 0},
        {"no header", "uuid:a\tA\n", false, 0},
        {"an entry without an identity", "sonvelle-renderers 1\n\tA\n", false, 0},
        {"too long", "sonvelle-renderers 1\n" + std::string(70000, 'x') + "\n", false, 0},
    };
    for (const Case& c : cases) {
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

}  // namespace
