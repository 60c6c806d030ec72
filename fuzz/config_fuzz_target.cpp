/*
 * Feeds arbitrary bytes to the config parser and aborts when the result breaks a rule, which the
 * fuzzer sees as a crash. Accepted text must leave the error empty and hold only settings within
 * their limits. Refused text must give an error that names a line really present in the input.
 */
#include "config_fuzz_target.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "app/config_file.h"

namespace sonvelle_fuzz {

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool IsRate(std::uint32_t rate) {
    for (const std::uint32_t known : kStreamRates) {
        if (rate == known) {
            return true;
        }
    }
    return false;
}

void CheckSettings(const RendererSettings& settings, bool inSection) {
    Check(!settings.rate || IsRate(*settings.rate));
    // A delay is legal only inside a renderer's section, so a global one aborts whatever its
    // value.
    Check(!settings.delayMs || (inSection && *settings.delayMs <= kMaxRendererDelayMs));
}

}  // namespace

int FuzzConfigFile(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string name = "fuzz.conf";
    ProgramSettings settings;
    std::string error;
    if (ParseConfigText(text, name, settings, error)) {
        Check(error.empty());
        for (const platform::WString& renderer : settings.renderers) {
            Check(!renderer.empty());
        }
        CheckSettings(settings.global, false);
        for (const auto& [section, own] : settings.sections) {
            Check(!section.empty());
            CheckSettings(own, true);
        }
    } else {
        // "fuzz.conf:LINE: what", LINE a line of the input.
        Check(error.rfind(name + ":", 0) == 0);
        const std::size_t line = std::strtoul(error.c_str() + name.size() + 1, nullptr, 10);
        // Counting starts at one, so an empty input has one line and "a\nb" two; a final newline
        // adds an empty last line.
        std::size_t lines = 1;
        for (const char c : text) {
            lines += c == '\n' ? 1 : 0;
        }
        Check(line >= 1 && line <= lines);
        Check(error.find(": ", name.size() + 1) != std::string::npos);
    }
    return 0;
}

}  // namespace sonvelle_fuzz
