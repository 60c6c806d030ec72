// One owner of the speakers per sound server: a claim the server itself holds, so that copies of the
// program with different state directories (or environments) still see each other.
//
// The claim is a property ("sonvelle.speakers" = the process id) on a connection of the claiming
// process's own, kept open for as long as the claim lives; the server drops it with the connection
// when the process ends, however it ends. Claiming sets the property first and then looks at the
// server's other clients: among claimants the one whose connection is oldest (lowest client index)
// owns the speakers, so two copies that claim at the same moment agree on one owner.
//
// Threads: any, one call at a time per claim; the claim's connection runs its own loop thread.
#pragma once

#include <memory>

namespace platform {

class SpeakerClaim {
public:
    virtual ~SpeakerClaim() = default;
};

enum class ClaimOutcome { Claimed, HeldByAnother, NoServer };

// Claimed: `claim` holds it until destroyed. HeldByAnother: `holder` gets the owning process id.
// `endedProcess` (0: none): that process's claim does not count (it has ended; the server may not
// have noticed yet).
ClaimOutcome ClaimSpeakers(std::unique_ptr<SpeakerClaim>* claim, long* holder, long endedProcess);

}  // namespace platform
