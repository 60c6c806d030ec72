// The forms and capture rates the settings ask for.
#include "upnp/asked_forms.h"

#include <gtest/gtest.h>

TEST(AskedForms, TheGlobalFormAndEverySectionsOnce) {
    struct Case {
        const char* name;
        RendererSettings global;
        std::vector<RendererSettings> sections;
        std::vector<StreamForm> forms;
        std::vector<std::uint32_t> rates;
    };
    // The comparison is of whole vectors, so order and repeats count. In the last case the global
    // FLAC at 48000 comes first; the section with only 44100 takes FLAC from the global settings,
    // and the one with only WAV takes 48000. With no global values, WAV at 32000 is the fallback.
    const Case cases[] = {
        {"nothing set", {}, {}, {{StreamFormat::Wav, 32000}}, {32000}},
        {"a section with only a delay",
         {},
         {{std::nullopt, std::nullopt, 200}},
         {{StreamFormat::Wav, 32000}},
         {32000}},
        {"global flac at 48000",
         {StreamFormat::Flac, 48000, std::nullopt},
         {},
         {{StreamFormat::Flac, 48000}},
         {48000}},
        {"sections at other forms and rates",
         {StreamFormat::Flac, 48000, std::nullopt},
         {{StreamFormat::Wav, 32000, std::nullopt},
          {std::nullopt, 44100, std::nullopt},
          {StreamFormat::Wav, std::nullopt, std::nullopt}},
         {{StreamFormat::Flac, 48000},
          {StreamFormat::Wav, 32000},
          {StreamFormat::Flac, 44100},
          {StreamFormat::Wav, 48000}},
         {32000, 48000, 44100}},
    };
    // A section that sets only a delay adds no form of its own.
    for (const Case& c : cases) {
        ProgramSettings settings;
        settings.global = c.global;
        for (const RendererSettings& s : c.sections) {
            settings.sections.emplace_back(u"Room", s);
        }
        EXPECT_EQ(AskedStreamForms(settings), c.forms) << c.name;
        // Rates are not in the order of the forms: the last case expects 32000 ahead of the global
        // 48000.
        EXPECT_EQ(AskedStreamRates(settings), c.rates) << c.name;
    }
}
