/*
 * Decides which of the found renderers the program plays to. The choice comes from given names,
 * from picked renderers or from the first one found, and m_mode says which of the three counts.
 * TakeList brings in each search result, ties names to identities and recomputes m_current, the
 * chosen renderers that are listed now; Pick and SetChosen change the choice between searches. A
 * name that fits several renderers sets m_failure, which empties the current set and makes later
 * picks do nothing. m_lock guards the selection, m_listenerLock the callbacks, and callbacks run
 * after m_lock is released.
 */
#include "upnp/renderer_selection.h"

#include <algorithm>
#include <utility>

using platform::WString;

namespace {

// Letters compared without regard to case: ASCII, Latin-1, Greek and Cyrillic capitals, which is
// what renderer names are written in; other characters compare as they are.
char16_t FoldCase(char16_t c) {
    if (c >= u'A' && c <= u'Z') {
        return static_cast<char16_t>(c + 32);
    }
    // The two excluded codes lie inside the ranges but are not capitals: 0x00D7 is the
    // multiplication sign and 0x03A2 is unassigned. For the others the small letter is 32 higher,
    // for example 0x00C0 becomes 0x00E0.
    if ((c >= 0x00C0 && c <= 0x00DE && c != 0x00D7) || (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) ||
        (c >= 0x0410 && c <= 0x042F)) {
        return static_cast<char16_t>(c + 32);
    }
    if (c >= 0x0400 && c <= 0x040F) {
        return static_cast<char16_t>(c + 80);
    }
    return c;
}

// Folds one code unit to one code unit, so the length stays the same. Both sides of a comparison
// must be folded.
WString Folded(const WString& text) {
    WString folded = text;
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldCase);
    return folded;
}

WString Trimmed(const WString& text) {
    const auto space = [](char16_t c) { return c == u' ' || c == u'\t'; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && space(text[begin])) {
        ++begin;
    }
    while (end > begin && space(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The prefix alone is not enough: a bare "uuid:" has five characters and is matched as a friendly
// name.
bool IsUdn(const WString& name) {
    return name.size() > 5 && Folded(name.substr(0, 5)) == u"uuid:";
}

// A dotted IPv4 address: four decimal numbers 0..255.
bool IsIPv4(const WString& name) {
    int parts = 0;
    std::size_t i = 0;
    // The index may equal the size, so a trailing dot gets one more round, finds no digits and is
    // refused: "1.2.3." fails there.
    while (i <= name.size()) {
        std::size_t digits = 0;
        unsigned value = 0;
        // Stopping after four digits keeps the value at 9999 or less, so a long run of digits
        // cannot overflow; the fourth digit is then refused below.
        while (i < name.size() && name[i] >= u'0' && name[i] <= u'9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(name[i] - u'0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        ++parts;
        if (i == name.size()) {
            break;
        }
        if (name[i] != u'.' || parts == 4) {
            return false;
        }
        ++i;
    }
    return parts == 4;
}

// The indexes of `list` whose entries pass `matches`, one per identity.
template <typename Predicate>
std::vector<std::size_t> Matching(const std::vector<RendererFacts>& list, Predicate matches) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!matches(list[i])) {
            continue;
        }
        // A renderer listed twice under one identity counts once, at its first index; otherwise it
        // would make its own name ambiguous.
        const bool seen = std::any_of(found.begin(), found.end(),
                                      [&](std::size_t j) { return list[j].identity == list[i].identity; });
        if (!seen) {
            found.push_back(i);
        }
    }
    return found;
}

bool Contains(const std::vector<WString>& identities, const WString& identity) {
    return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

}  // namespace

// The form of the name decides what it is compared with: a UDN, an IPv4 address or else the
// friendly name. A blank name matches nothing.
CRendererSelection::Match CRendererSelection::MatchName(const WString& rawName, const std::vector<RendererFacts>& list) {
    const WString name = Trimmed(rawName);
    Match match;
    if (name.empty()) {
        return match;
    }
    if (IsUdn(name)) {
        const WString udn = Folded(name);
        match.indexes = Matching(list, [&](const RendererFacts& r) { return !r.udn.empty() && Folded(r.udn) == udn; });
        // Set even when nothing matched: a UDN or address gets no substring search, and
        // ResolveLocked need not wait for a better match.
        match.exact = true;
    } else if (IsIPv4(name)) {
        match.indexes = Matching(list, [&](const RendererFacts& r) { return r.address == name; });
        match.exact = true;
    } else {
        const WString folded = Folded(name);
        match.indexes = Matching(list, [&](const RendererFacts& r) { return Folded(Trimmed(r.friendlyName)) == folded; });
        // A full match shuts out partial ones. With "Kitchen" and "Kitchen Radio" listed, the name
        // "kitchen" gives the first alone; with only "Kitchen Radio" and "Kitchen TV" listed it
        // gives both, as an inexact and ambiguous match.
        match.exact = !match.indexes.empty();
        if (match.indexes.empty()) {
            match.indexes = Matching(list, [&](const RendererFacts& r) {
                return Folded(r.friendlyName).find(folded) != WString::npos;
            });
        }
    }
    match.ambiguous = match.indexes.size() > 1;
    return match;
}

// Names that are left after dropping blanks take over from earlier picks. m_current is not touched
// here; the names are resolved when the next list comes in.
void CRendererSelection::SetNames(std::vector<WString> names) {
    std::lock_guard lock(m_lock);
    m_names.clear();
    for (WString& name : names) {
        if (!Trimmed(name).empty()) {
            m_names.push_back(Named{Trimmed(name), std::nullopt, WString()});
        }
    }
    if (!m_names.empty()) {
        m_mode = Mode::Named;
        m_picked.clear();
    }
}

void CRendererSelection::SetRemembered(std::vector<Remembered> remembered) {
    std::lock_guard lock(m_lock);
    // Given names win over remembered renderers. The order of the two calls does not matter, since
    // SetNames clears m_picked when it has names.
    if (m_mode == Mode::Named || remembered.empty()) {
        return;
    }
    m_mode = Mode::Picked;
    m_picked.clear();
    for (Remembered& entry : remembered) {
        if (!entry.identity.empty()) {
            m_picked.push_back(Chosen{std::move(entry.identity), std::move(entry.friendlyName)});
        }
    }
}

void CRendererSelection::SetSections(std::vector<WString> sections) {
    std::lock_guard lock(m_lock);
    m_sections.clear();
    for (WString& section : sections) {
        // Blank sections are kept, unlike blank names, because SectionOf returns the position in
        // this vector and the caller's numbering must not shift. ResolveLocked passes over them.
        m_sections.push_back(Named{Trimmed(section), std::nullopt, WString()});
    }
}

int CRendererSelection::AddListener(std::function<void()> listener) {
    std::lock_guard listenerLock(m_listenerLock);
    const int id = m_nextListenerId++;
    m_listeners.emplace_back(id, std::move(listener));
    return id;
}

// Notify holds the same lock while it calls out, so a removal from another thread waits for a
// running round of calls, and the listener is not called after this returns.
void CRendererSelection::RemoveListener(int id) {
    std::lock_guard listenerLock(m_listenerLock);
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void CRendererSelection::SetSaver(std::function<void(const std::vector<Remembered>&)> saver) {
    std::lock_guard listenerLock(m_listenerLock);
    m_saver = std::move(saver);
}

// Ties each open name to one identity; the caller holds m_lock. An entry that has its identity is
// not matched again, so it stays with that renderer when the friendly name changes or another
// renderer with the same name turns up. False means an ambiguous name was found and m_failure set;
// the entries after it are left as they were.
bool CRendererSelection::ResolveLocked(std::vector<Named>& entries, const std::vector<RendererFacts>& list) {
    for (Named& entry : entries) {
        if (entry.identity.has_value() || entry.name.empty()) {
            continue;
        }
        const Match match = MatchName(entry.name, list);
        if (match.indexes.empty()) {
            continue;
        }
        // The count goes up only when partial matches are all there is. From 0, the first such
        // search makes it 1 and is passed over, and the second makes it 2 and is used. An
        // ambiguous partial match is likewise reported only at the second.
        if (!match.exact && ++entry.partialLooks < 2) {
            continue;  // an exact one may answer the next search
        }
        if (match.ambiguous) {
            Failure failure{entry.name, {}};
            for (const std::size_t i : match.indexes) {
                // The candidates are copied, so the failure stays readable after the list is
                // replaced.
                failure.candidates.push_back(list[i]);
            }
            m_failure = std::move(failure);
            return false;
        }
        if (match.indexes.size() == 1) {
            entry.identity = list[match.indexes.front()].identity;
        }
    }
    return true;
}

// Gives the chosen identities whether or not they are listed now. Names without an identity yet
// are left out.
std::vector<WString> CRendererSelection::ChosenIdentitiesLocked() const {
    std::vector<WString> chosen;
    switch (m_mode) {
        case Mode::Named:
            for (const Named& named : m_names) {
                // Two names can lead to the same renderer, for example its UDN and its friendly
                // name; it is returned once.
                if (named.identity.has_value() && !Contains(chosen, *named.identity)) {
                    chosen.push_back(*named.identity);
                }
            }
            break;
        case Mode::Picked:
            for (const Chosen& picked : m_picked) {
                chosen.push_back(picked.identity);
            }
            break;
        case Mode::FirstFound:
            if (m_firstFound.has_value()) {
                chosen.push_back(m_firstFound->identity);
            }
            break;
    }
    return chosen;
}

// The result follows the order of m_list, not the order of choosing. Callers compare it with
// m_current as a vector, so the same renderers in another order also count as a change.
std::vector<WString> CRendererSelection::ComputeCurrentLocked() const {
    std::vector<WString> current;
    if (m_failure.has_value()) {
        return current;
    }
    const std::vector<WString> chosen = ChosenIdentitiesLocked();
    for (const RendererFacts& listed : m_list) {
        if (Contains(chosen, listed.identity) && !Contains(current, listed.identity)) {
            current.push_back(listed.identity);
        }
    }
    return current;
}

std::vector<CRendererSelection::Remembered> CRendererSelection::PickedLocked() const {
    std::vector<Remembered> picked;
    for (const Chosen& chosen : m_picked) {
        picked.push_back(Remembered{chosen.identity, chosen.friendlyName});
    }
    return picked;
}

// Returns whether the current set changed. A new failure alone does not make it true, though the
// listeners are told of it.
bool CRendererSelection::TakeList(const std::vector<RendererFacts>& list) {
    bool changed = false;
    bool failed = false;
    {
        std::lock_guard lock(m_lock);
        m_list = list;
        // Remembered so that a failure is announced once, by the call that finds it, and not again
        // with each later list.
        const bool failedBefore = m_failure.has_value();
        if (!m_failure.has_value()) {
            // Sections first: a bad section stops the program as a bad name does.
            if (ResolveLocked(m_sections, list)) {
                ResolveLocked(m_names, list);
            }
        }
        // The pointer leads into the caller's list and is used only within this call.
        const auto seen = [&](const WString& identity) -> const RendererFacts* {
            for (const RendererFacts& listed : list) {
                if (listed.identity == identity) {
                    return &listed;
                }
            }
            return nullptr;
        };
        // Names are refreshed only for listed renderers. One that has gone keeps its last friendly
        // name, which Waiting and ChosenRenderers then show.
        for (Named& named : m_names) {
            if (named.identity.has_value()) {
                if (const RendererFacts* listed = seen(*named.identity)) {
                    named.lastFriendlyName = listed->friendlyName;
                }
            }
        }
        for (Chosen& picked : m_picked) {
            if (const RendererFacts* listed = seen(picked.identity)) {
                picked.friendlyName = listed->friendlyName;
            }
        }
        if (m_mode == Mode::FirstFound) {
            // The first one found is kept while it is listed, whatever its place. With lists [A,
            // B], [B, A], [B], [A, B] the choice is A, A, B, B: it moves when A is gone and does
            // not move back.
            if (!m_firstFound.has_value() || seen(m_firstFound->identity) == nullptr) {
                m_firstFound.reset();
                if (!list.empty()) {
                    m_firstFound = Chosen{list.front().identity, list.front().friendlyName};
                }
            }
        }
        std::vector<WString> current = ComputeCurrentLocked();
        changed = current != m_current;
        failed = !failedBefore && m_failure.has_value();
        m_current = std::move(current);
    }
    // Called after the block has released m_lock, so a listener can call the getters, which take
    // that lock. A failure is passed on even when the current set was empty before and still is.
    Notify(changed || failed, std::nullopt);
    return changed;
}

// Replaces the whole choice with this one renderer and leaves the named or first-found mode. The
// saver gets the pick even when the current set stays the same.
void CRendererSelection::Pick(const RendererFacts& renderer) {
    bool changed = false;
    std::optional<std::vector<Remembered>> saved;
    {
        std::lock_guard lock(m_lock);
        if (m_failure.has_value() || renderer.identity.empty()) {
            return;
        }
        m_mode = Mode::Picked;
        m_picked = {Chosen{renderer.identity, renderer.friendlyName}};
        std::vector<WString> current = ComputeCurrentLocked();
        changed = current != m_current;
        m_current = std::move(current);
        saved = PickedLocked();
    }
    Notify(changed, saved);
}

void CRendererSelection::SetChosen(const RendererFacts& renderer, bool chosen) {
    bool changed = false;
    std::optional<std::vector<Remembered>> saved;
    {
        std::lock_guard lock(m_lock);
        if (m_failure.has_value() || renderer.identity.empty()) {
            return;
        }
        // The first change by hand turns the present choice into picks before the change is
        // applied. If A was the first found and B is ticked, m_picked becomes A and then B;
        // without this step A would be dropped.
        if (m_mode != Mode::Picked) {
            // What was chosen until now stays chosen: a second box ticked adds a room.
            std::vector<Chosen> picked;
            for (const WString& identity : ChosenIdentitiesLocked()) {
                // Stays empty when the renderer is not listed now; the getters then show its
                // identity instead.
                WString friendlyName;
                for (const RendererFacts& listed : m_list) {
                    if (listed.identity == identity) {
                        friendlyName = listed.friendlyName;
                    }
                }
                picked.push_back(Chosen{identity, friendlyName});
            }
            m_mode = Mode::Picked;
            m_picked = std::move(picked);
        }
        // Ticking a picked renderer or clearing one that is not picked changes nothing, so an
        // identity is not added twice. Clearing the last one leaves an empty pick and the mode
        // Picked, with no return to the first found.
        const auto it = std::find_if(m_picked.begin(), m_picked.end(),
                                     [&](const Chosen& c) { return c.identity == renderer.identity; });
        if (chosen && it == m_picked.end()) {
            m_picked.push_back(Chosen{renderer.identity, renderer.friendlyName});
        } else if (!chosen && it != m_picked.end()) {
            m_picked.erase(it);
        }
        std::vector<WString> current = ComputeCurrentLocked();
        changed = current != m_current;
        m_current = std::move(current);
        saved = PickedLocked();
    }
    Notify(changed, saved);
}

// Must be called without m_lock held. An absent `saved` means there is nothing to save, while an
// empty vector is passed to the saver as an empty pick. The saver runs before the listeners, and
// the lock held across the calls keeps callbacks of two threads from overlapping.
void CRendererSelection::Notify(bool currentChanged, const std::optional<std::vector<Remembered>>& saved) {
    std::lock_guard listenerLock(m_listenerLock);
    if (saved.has_value() && m_saver) {
        m_saver(*saved);
    }
    if (currentChanged) {
        for (const auto& [id, listener] : m_listeners) {
            listener();
        }
    }
}

CRendererSelection::Mode CRendererSelection::GetMode() const {
    std::lock_guard lock(m_lock);
    return m_mode;
}

std::optional<CRendererSelection::Failure> CRendererSelection::GetFailure() const {
    std::lock_guard lock(m_lock);
    return m_failure;
}

std::vector<WString> CRendererSelection::Current() const {
    std::lock_guard lock(m_lock);
    return m_current;
}

// True only for a renderer that is both chosen and in the last list; IsChosen also holds for one
// that is absent.
bool CRendererSelection::IsCurrent(const WString& identity) const {
    std::lock_guard lock(m_lock);
    return Contains(m_current, identity);
}

// Computed from the choice itself, not from m_current, so it stays true while the renderer is
// away. After a failure nothing counts as chosen.
bool CRendererSelection::IsChosen(const WString& identity) const {
    std::lock_guard lock(m_lock);
    return !m_failure.has_value() && Contains(ChosenIdentitiesLocked(), identity);
}

// Gives display texts, not identities. In first-found mode it is empty, since no particular
// renderer is awaited there.
std::vector<WString> CRendererSelection::Waiting() const {
    std::lock_guard lock(m_lock);
    std::vector<WString> waiting;
    if (m_failure.has_value()) {
        return waiting;
    }
    const auto listed = [&](const WString& identity) {
        return std::any_of(m_list.begin(), m_list.end(), [&](const RendererFacts& r) { return r.identity == identity; });
    };
    if (m_mode == Mode::Named) {
        for (const Named& named : m_names) {
            // A name not yet tied to a renderer is shown as it was given. One that was tied and
            // then went missing is shown by its last friendly name, so a given UDN reads as the
            // renderer's name.
            if (!named.identity.has_value()) {
                waiting.push_back(named.name);
            } else if (!listed(*named.identity)) {
                waiting.push_back(named.lastFriendlyName.empty() ? named.name : named.lastFriendlyName);
            }
        }
    } else if (m_mode == Mode::Picked) {
        for (const Chosen& picked : m_picked) {
            if (!listed(picked.identity)) {
                waiting.push_back(picked.friendlyName.empty() ? picked.identity : picked.friendlyName);
            }
        }
    }
    return waiting;
}

std::vector<CRendererSelection::Remembered> CRendererSelection::ChosenRenderers() const {
    std::lock_guard lock(m_lock);
    std::vector<Remembered> chosen;
    if (m_failure.has_value()) {
        return chosen;
    }
    const auto shown = [](const WString& friendlyName, const WString& fallback) {
        return friendlyName.empty() ? fallback : friendlyName;
    };
    switch (m_mode) {
        case Mode::Named:
            for (const Named& named : m_names) {
                // An empty identity marks a name that no renderer has answered yet. Such entries
                // skip the duplicate test, or the second unanswered name would be taken for the
                // first and lost.
                const WString identity = named.identity.value_or(WString());
                const bool seen = !identity.empty() &&
                                  std::any_of(chosen.begin(), chosen.end(),
                                              [&](const Remembered& c) { return c.identity == identity; });
                if (!seen) {
                    chosen.push_back(Remembered{identity, shown(named.lastFriendlyName, named.name)});
                }
            }
            break;
        case Mode::Picked:
            for (const Chosen& picked : m_picked) {
                chosen.push_back(Remembered{picked.identity, shown(picked.friendlyName, picked.identity)});
            }
            break;
        case Mode::FirstFound:
            if (m_firstFound.has_value()) {
                chosen.push_back(Remembered{m_firstFound->identity,
                                            shown(m_firstFound->friendlyName, m_firstFound->identity)});
            }
            break;
    }
    return chosen;
}

// Gives the position in the vector passed to SetSections. When two sections lead to the same
// renderer the earlier one wins; a section not yet resolved is never returned.
std::optional<std::size_t> CRendererSelection::SectionOf(const WString& identity) const {
    std::lock_guard lock(m_lock);
    for (std::size_t i = 0; i < m_sections.size(); ++i) {
        if (m_sections[i].identity.has_value() && *m_sections[i].identity == identity) {
            return i;
        }
    }
    return std::nullopt;
}
