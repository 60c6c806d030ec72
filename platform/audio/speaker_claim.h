// One owner of the speakers per sound server: a claim the server itself holds, so that copies of the
// program with different state directories (or environments) still see each other.
//
// The claim is a property ("sonvelle.speakers") on a connection of the claiming process's own, kept
// open for as long as the claim lives; the server drops it with the connection when the process
// ends, however it ends. Its value is a ClaimToken: the process id and the time the claim was made
// (wall clock, microseconds), then " down" once the claiming run has turned the speakers down and
// " ending" once it is putting them back.
// Claiming sets the property first and then looks at the server's other clients: the claim made
// first owns the speakers (the earliest time, ties broken by the lower process id). The order
// does not rest on the server: PipeWire reuses client ids, so "lowest client index" would not do.
// Two copies that claim at the same moment agree on one owner.
//
// A sound server that restarts drops every claim. The claim's connection is made again (about once
// a second while the server is away) and the same token set on it at once, so the owner stays the
// owner. A copy that claims in the moment before that finds no claim and takes the speakers too;
// as soon as the older claim is back, saying its run turned them down, it is superseded
// (Superseded: sticky), and leaves the speakers to the older claimant at its end.
//
// Threads: ClaimSpeakers and a claim's MarkEnding on one thread at a time; Superseded from any
// thread. The claim's connection runs its own loop thread, and a thread of the claim's own waits
// (without waking while the connection is up) to make the connection again when it is lost.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class SpeakerClaim {
public:
    virtual ~SpeakerClaim() = default;
    // An older claim of another process has been seen since this one was made; `holder` gets that
    // process. Once true, stays true.
    virtual bool Superseded(long* holder) const = 0;
    // The claiming run has turned the speakers down (so it puts them back at its end).
    virtual void MarkDown() = 0;
    // The claiming run is ending (putting the speakers back): a copy that starts meanwhile waits
    // for the claim to go instead of leaving the speakers to it.
    virtual void MarkEnding() = 0;
};

// HeldByEnding: the only older claims are of runs that are ending (claim again in a moment).
enum class ClaimOutcome { Claimed, HeldByAnother, HeldByEnding, NoServer };

// Claimed: `claim` holds it until destroyed. HeldByAnother, HeldByEnding: `holder` gets the owning
// process id. `endedProcess` (0: none): that process's claim does not count (it has ended; the
// server may not have noticed yet).
ClaimOutcome ClaimSpeakers(std::unique_ptr<SpeakerClaim>* claim, long* holder, long endedProcess);

// The claim's value.
struct ClaimToken {
    long process = 0;
    long long madeUs = 0;  // 0: an earlier version's claim (the process id alone), older than any
    bool down = false;
    bool ending = false;
};
std::string FormatClaimToken(const ClaimToken& token);
// Nothing when the value is not a claim.
std::optional<ClaimToken> ParseClaimToken(const std::string& value);
// `a` was made before `b`.
bool ClaimPrecedes(const ClaimToken& a, const ClaimToken& b);
// What a claim `own` finds among the claims on the server (its own process's and `endedProcess`'s
// left out): HeldByAnother when an older one is not ending (`holder` gets the first such),
// HeldByEnding when the older ones are all ending, else Claimed.
ClaimOutcome DecideClaim(const ClaimToken& own, const std::vector<ClaimToken>& claims, long endedProcess,
                         long* holder);
// Whether `own`, made already, is superseded by one of `claims`: another process's, made before it,
// whose run has turned the speakers down (`holder` gets the first such).
bool SupersededBy(const ClaimToken& own, const std::vector<ClaimToken>& claims, long* holder);

}  // namespace platform
