// Which renderers are current: the one place that decides it, whoever asks. The names on the
// command line or in the config file, the dialog's picks and the choice remembered from the last
// run all become a set of chosen renderers, keyed by each renderer's identity (its UDN; its
// display name for the rare device without one), so that a choice follows its renderer through
// any change of name, port or address. The current renderers are the chosen ones that the last
// search listed, in the list's order; a chosen renderer that is not listed is waited for and
// becomes current again as soon as a search lists it.
//
// How the choice is made, in this order of precedence:
//  - Picked: the dialog picked (Pick, SetChosen) or, at the start, the choice remembered from the
//    dialog of an earlier run (SetRemembered). The set is exactly what was picked.
//  - Named: names given (SetNames), each a friendly name, a UDN ("uuid:...") or an IPv4 address.
//    A name is resolved against the first list that holds a match and keeps the renderer it
//    found for the rest of the run. A UDN or an address matches exactly that renderer; a friendly
//    name matches case-insensitively, an exact name winning over a partial one ("Kitchen" picks
//    "Kitchen", not "Kitchen 2"). A partial match is taken only once a second list still has it
//    and no exact one, so that a renderer named exactly that is not lost for answering late. A
//    name with two or more candidates and no single exact one fails the whole selection
//    (Failure): nothing becomes current from then on, and the caller ends the program before
//    anything is sent.
//  - FirstFound (nothing named, nothing remembered): the first renderer of the list, kept while
//    it is listed; when it is not, the first renderer of the list then (none while the list is
//    empty).
// Names win over a remembered choice; a pick in the dialog wins over both for the rest of the
// run, and is what is remembered (the saver is told, the caller writes it down).
//
// Per-renderer settings: sections are resolved like names (SetSections); SectionOf tells which
// section, if any, applies to a renderer once its section name has found it.
//
// Pure model: no network, no files, no threads of its own. Threads: any; every member takes the
// model's own lock. Listeners and the saver are called after that lock is released, on the thread
// whose call changed the model, one at a time; they may read the model but must not change it or
// add or remove listeners, and must not wait for another thread that does.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"

// What a search tells of one listed renderer, as far as choosing it goes.
struct RendererFacts {
    platform::WString identity;      // its UDN, or its display name when it has none
    platform::WString udn;           // empty when it reported none
    platform::WString friendlyName;  // as the device names itself
    platform::WString address;       // the IPv4 address it answered from, dotted
};

class CRendererSelection {
public:
    enum class Mode { FirstFound, Named, Picked };

    // A name (or a section name) that matched several renderers, none of them exactly.
    struct Failure {
        platform::WString name;
        std::vector<RendererFacts> candidates;
    };

    // Before the first list, from the start-up code. Empty names are ignored; any name makes the
    // mode Named.
    void SetNames(std::vector<platform::WString> names);
    // Before the first list: the identities the dialog chose in an earlier run, each with the
    // friendly name it had (for messages while it is waited for). Taken only when nothing is named.
    struct Remembered {
        platform::WString identity;
        platform::WString friendlyName;
    };
    void SetRemembered(std::vector<Remembered> remembered);
    // Before the first list: the names of the per-renderer sections of the config file.
    void SetSections(std::vector<platform::WString> sections);

    // Called when the current set changes, and once when the selection fails. Returns an id for
    // RemoveListener; once that returns, the listener is not running and is never called again.
    int AddListener(std::function<void()> listener);
    void RemoveListener(int id);
    // Called with the dialog's choice each time a pick changes it (to be remembered).
    void SetSaver(std::function<void(const std::vector<Remembered>&)> saver);

    // The discovery thread, after each search that listed renderers (or none): the list in its
    // order. Resolves names and sections, applies FirstFound, and tells the listener when the
    // current set changed. True when it changed.
    bool TakeList(const std::vector<RendererFacts>& list);

    // The dialog: this renderer alone is chosen (as picking it in the Target list does).
    void Pick(const RendererFacts& renderer);
    // The dialog: this renderer is chosen or not, the others as they are (its check box).
    void SetChosen(const RendererFacts& renderer, bool chosen);

    Mode GetMode() const;
    // The failure that stopped the selection, if any.
    std::optional<Failure> GetFailure() const;
    // Identities of the current renderers: chosen and on the last list, in the list's order.
    std::vector<platform::WString> Current() const;
    bool IsCurrent(const platform::WString& identity) const;
    bool IsChosen(const platform::WString& identity) const;
    // What is chosen but not listed now, as a person reads it: a name as it was given, else the
    // friendly name last seen (or remembered), else the identity.
    std::vector<platform::WString> Waiting() const;
    // Everything chosen, in the order chosen, for a view that lists it: each with its identity
    // (empty for a name no list has resolved yet) and the text a person reads (the friendly name
    // last seen or remembered, else the name as given, else the identity).
    std::vector<Remembered> ChosenRenderers() const;
    // The index (into SetSections' list) of the section that applies to `identity`, if any.
    std::optional<std::size_t> SectionOf(const platform::WString& identity) const;

    // How a name matches a list: the identities it found (one, or several when it is ambiguous),
    // and whether the match is certain (a UDN, an address, a unique exact or partial name).
    // Exposed for the command line's checks and for tests.
    struct Match {
        std::vector<std::size_t> indexes;  // into the list
        bool ambiguous = false;
        bool exact = false;  // by UDN, by address or by the whole friendly name
    };
    static Match MatchName(const platform::WString& name, const std::vector<RendererFacts>& list);

private:
    struct Named {
        platform::WString name;
        std::optional<platform::WString> identity;  // once resolved
        platform::WString lastFriendlyName;
        int partialLooks = 0;  // lists that matched it only partially
    };
    struct Chosen {
        platform::WString identity;
        platform::WString friendlyName;  // last seen, for messages
    };

    // Lock held. Resolves `entries` against `list`; false (with m_failure set) on an ambiguity.
    bool ResolveLocked(std::vector<Named>& entries, const std::vector<RendererFacts>& list);
    std::vector<platform::WString> ChosenIdentitiesLocked() const;
    std::vector<platform::WString> ComputeCurrentLocked() const;
    std::vector<Remembered> PickedLocked() const;
    // Lock released: tells the listener (and the saver, with `saved`) what changed.
    void Notify(bool currentChanged, const std::optional<std::vector<Remembered>>& saved);

    mutable std::mutex m_lock;
    Mode m_mode = Mode::FirstFound;
    std::vector<Named> m_names;
    std::vector<Named> m_sections;
    std::vector<Chosen> m_picked;        // Picked mode: what is chosen
    std::optional<Chosen> m_firstFound;  // FirstFound mode: the renderer it took
    std::vector<RendererFacts> m_list;   // the last list taken
    std::vector<platform::WString> m_current;
    std::optional<Failure> m_failure;
    std::vector<std::pair<int, std::function<void()>>> m_listeners;
    int m_nextListenerId = 1;
    std::function<void(const std::vector<Remembered>&)> m_saver;
    std::mutex m_listenerLock;  // held while the listener or the saver runs, never with m_lock
};
