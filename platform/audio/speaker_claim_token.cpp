// The speakers' claim as a value, and which of several claims owns the speakers.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/audio/speaker_claim.h"

namespace platform {

std::string FormatClaimToken(const ClaimToken& token) {
    return std::to_string(token.process) + " " + std::to_string(token.madeUs) + (token.down ? " down" : "") +
           (token.ending ? " ending" : "");
}

// The words are read in order: process id, time, flags. With the id alone the time stays 0, which
// ranks the claim before every timed one. "7 down" is refused, because its second word is taken as
// the time.
std::optional<ClaimToken> ParseClaimToken(const std::string& value) {
    if (value.size() > 64) {
        return std::nullopt;
    }
    std::istringstream words(value);
    std::string process, made, flag;
    ClaimToken token;
    if (!(words >> process)) {
        return std::nullopt;
    }
    words >> made;
    while (words >> flag) {
        // An unknown word binds to `ending` here, but the next check refuses it before anything is
        // set, as it does a flag given twice.
        bool& set = flag == "down" ? token.down : token.ending;
        if ((flag != "down" && flag != "ending") || set) {
            return std::nullopt;
        }
        set = true;
    }
    const auto number = [](const std::string& text, long long* out) {
        // Eighteen digits fit a long long, so strtoll cannot overflow.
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
    return token;
}

// A strict order: with equal times, process 10 precedes process 20 and not the reverse, so both
// claimants name the same owner.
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
        // An ending claim is only remembered: a later entry may be an older claim that is not
        // ending, which then overwrites `holder` and decides the result.
        if (outcome == ClaimOutcome::Claimed) {
            *holder = other.process;
            outcome = ClaimOutcome::HeldByEnding;
        }
    }
    return outcome;
}

// Unlike in DecideClaim, an older claim that is ending still counts here. `holder` is written only
// when the result is true.
bool SupersededBy(const ClaimToken& own, const std::vector<ClaimToken>& claims, long* holder) {
    for (const ClaimToken& other : claims) {
        // An earlier version's claim tells neither when it was made nor whether it turned the
        // speakers down: it supersedes nothing.
        if (other.process != own.process && other.madeUs != 0 && other.down && ClaimPrecedes(other, own)) {
            *holder = other.process;
            return true;
        }
    }
    return false;
}

}  // namespace platform
