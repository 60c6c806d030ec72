/*
 * Keeps borrowed source pointers in one list under one lock, so that at most one source answers
 * for a form; the lock covers the list alone, not a source's use after lookup.
 */
#include "http/stream_source.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex s_sourcesLock;
std::vector<IStreamSource*> s_sources;

}  // namespace

void RegisterStreamSource(IStreamSource* source) {
    if (source == nullptr) {
        return;
    }
    std::lock_guard lock(s_sourcesLock);
    const StreamForm form = source->Form();
    // Drops an earlier source of the same form, so the newest one wins; registering the same
    // pointer twice also leaves a single entry.
    std::erase_if(s_sources, [&](IStreamSource* registered) { return registered->Form() == form; });
    s_sources.push_back(source);
}

void UnregisterStreamSource(IStreamSource* source) {
    std::lock_guard lock(s_sourcesLock);
    std::erase(s_sources, source);
}

IStreamSource* FindStreamSource(const StreamForm& form) {
    std::lock_guard lock(s_sourcesLock);
    for (IStreamSource* source : s_sources) {
        if (source->Form() == form) {
            return source;
        }
    }
    return nullptr;
}

bool WavStreamSourceRegistered() {
    std::lock_guard lock(s_sourcesLock);
    return std::any_of(s_sources.begin(), s_sources.end(),
                       [](IStreamSource* source) { return source->Form().format == StreamFormat::Wav; });
}
