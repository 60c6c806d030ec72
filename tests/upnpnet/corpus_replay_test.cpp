// Feeds every file of the fuzzing seed corpus to its parser, so the suite catches a crash on
// known inputs without libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace {

// A table row joins a corpus subfolder to the entry function that takes its bytes. A new row needs
// a folder with at least one regular file, or the test fails.
struct Target {
    const char* folder;
    int (*entry)(const std::uint8_t*, std::size_t);
};

}  // namespace

TEST(FuzzCorpus, EverySeedGoesThroughItsParser) {
    const Target targets[] = {
        {"ssdp_answer", sonvelle_fuzz::FuzzSsdpAnswer},
        {"description", sonvelle_fuzz::FuzzDescription},
        {"soap_reply", sonvelle_fuzz::FuzzSoapReply},
        {"scpd", sonvelle_fuzz::FuzzScpd},
        {"sink_protocol_info", sonvelle_fuzz::FuzzSinkProtocolInfo},
    };
    for (const Target& target : targets) {
        const std::filesystem::path folder = std::filesystem::path(SONVELLE_FUZZ_CORPUS) / target.folder;
        // A missing folder ends the whole test here, so the rows after it are not run.
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            // Binary mode and stream buffer iterators keep whitespace, zero bytes and line ends as
            // they are in the seed; an empty file gives a size of 0.
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
            // Puts the seed's path into the message if the expectation below fails.
            SCOPED_TRACE(entry.path().string());
            EXPECT_EQ(target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
            ++files;
        }
        EXPECT_GT(files, 0) << folder << " holds no seeds";
    }
}
