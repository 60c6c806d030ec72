// The speakers' claim as a value, and which of several claims owns the speakers.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/audio/speaker_claim.h"

namespace platform {

std::string FormatClaimToken(const ClaimToken& token) {
    return std::to_string(token.process) + " " + std::to_string(token.madeUs) + (token.ending ? " ending" : "");
}

std::optional<ClaimToken> ParseClaimToken(const std::string& value) {
    std::istringstream words(value);
    std::string process, made, ending, more;
    if (!(words >> process) || (words >> made && words >> ending && (ending != "ending" || words >> more))) {
        return std::nullopt;
    }
    ClaimToken token;
    const auto number = [](const std::string& text, long long* out) {
        if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        *out = std::strtoll(text.c_str(), nullptr, 10);
        return true;
    };
    long long pid = 0;
    if (!number(process, &pid) || pid <= 0 || pid > 0x7fffffff || (!made.empty() && !number(made, &token.madeUs))) {
        return std::nullopt;
    }
    token.process = static_cast<long>(pid);
    token.ending = ending == "ending";
    return token;
}

bool ClaimPrecedes(const ClaimToken& a, const ClaimToken& b) {
    return a.madeUs != b.madeUs ? a.madeUs < b.madeUs : a.process < b.process;
}

ClaimOutcome DecideClaim(const ClaimToken& own, const std::vector<ClaimToken>& claims, long endedProcess,
                         long* holder) {
    ClaimOutcome outcome = ClaimOutcome::Claimed;
    for (const ClaimToken& other : claims) {
        if (other.process == own.process || other.process == endedProcess || !ClaimPrecedes(other, own)) {
            continue;
        }
        if (!other.ending) {
            *holder = other.process;
            return ClaimOutcome::HeldByAnother;
        }
        if (outcome == ClaimOutcome::Claimed) {
            *holder = other.process;
            outcome = ClaimOutcome::HeldByEnding;
        }
    }
    return outcome;
}

}  // namespace platform
