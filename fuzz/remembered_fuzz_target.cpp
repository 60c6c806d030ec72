#include "remembered_fuzz_target.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/remembered_renderers.h"

namespace sonvelle_fuzz {

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// What the parser promises of a list it read: at most 64 renderers, each with an identity.
void CheckList(const RememberedRenderers& renderers) {
    Check(renderers.size() <= 64);
    for (const auto& renderer : renderers) {
        Check(!renderer.identity.empty());
    }
}

}  // namespace

int FuzzRememberedRenderers(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<RememberedRenderers> parsed = ParseRememberedRenderers(text);
    if (!parsed.has_value()) {
        return 0;
    }
    CheckList(*parsed);
    // Written back, it reads again: the same renderers, less those that cannot be written as a line.
    const std::optional<RememberedRenderers> again =
        ParseRememberedRenderers(FormatRememberedRenderers(*parsed));
    Check(again.has_value());
    CheckList(*again);
    Check(again->size() <= parsed->size());
    for (const auto& renderer : *again) {
        Check(std::any_of(parsed->begin(), parsed->end(),
                          [&](const auto& original) { return original.identity == renderer.identity; }));
    }
    return 0;
}

}  // namespace sonvelle_fuzz
