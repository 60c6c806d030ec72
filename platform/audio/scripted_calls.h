// Call journal and armed failures shared by the audio and media fakes.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

// Per call name ("GetBuffer"), the armed failures: the count of calls still to come before it fires,
// and the result it gives.
using ArmedFailures = std::map<std::string, std::vector<std::pair<int, HRESULT>>>;

// Appends `text` to `calls` and returns the failure armed for this call of its name (the text up to
// "("), or S_OK. A failure fires once and is then disarmed. The caller holds the fake's lock.
inline HRESULT LogScriptedCall(std::vector<std::string>& calls, ArmedFailures& failures, const std::string& text) {
    calls.push_back(text);
    auto it = failures.find(text.substr(0, text.find('(')));
    if (it == failures.end()) {
        return S_OK;
    }
    HRESULT result = S_OK;
    for (auto f = it->second.begin(); f != it->second.end();) {
        if (--f->first == 0) {
            result = f->second;
            f = it->second.erase(f);
        } else {
            ++f;
        }
    }
    return result;
}

}  // namespace platform
