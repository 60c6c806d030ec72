// What the user asked for on the command line and in the config file, as the rest of the program
// reads it: the renderers to play on, the stream's form, and each renderer's own settings (the
// config file's [NAME] sections, NAME resolved like a renderer name by the selection model).
// Flags override the file; anything not given keeps the program's defaults (the first renderer
// found, WAV at 32000 Hz, no delay).
//
// Plain values, filled once on the main thread before anything starts; read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "http/stream_form.h"
#include "platform/text.h"

// Settings that apply to one renderer (a section) or to every renderer (the file's top and the flags).
struct RendererSettings {
    std::optional<StreamFormat> format;
    std::optional<std::uint32_t> rate;     // one of kStreamRates
    std::optional<std::uint32_t> delayMs;  // 0..3000; sections only
};

inline constexpr std::uint32_t kMaxRendererDelayMs = 3000;

struct ProgramSettings {
    std::vector<platform::WString> renderers;  // names to play on, in the order given
    RendererSettings global;
    // One per [NAME] section, in the file's order.
    std::vector<std::pair<platform::WString, RendererSettings>> sections;

    // The form asked for a renderer whose section (if any) is `section`: the section's format and
    // rate over the global ones over the default.
    StreamForm FormFor(const std::optional<std::size_t>& section) const {
        StreamForm form = kDefaultStreamForm;
        if (global.format) form.format = *global.format;
        if (global.rate) form.rate = *global.rate;
        if (section && *section < sections.size()) {
            const RendererSettings& own = sections[*section].second;
            if (own.format) form.format = *own.format;
            if (own.rate) form.rate = *own.rate;
        }
        return form;
    }
    std::uint32_t DelayFor(const std::optional<std::size_t>& section) const {
        if (section && *section < sections.size() && sections[*section].second.delayMs) {
            return *sections[*section].second.delayMs;
        }
        return 0;
    }
};
