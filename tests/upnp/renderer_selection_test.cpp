// The selection model: names, picks and the first-found default, and a choice that follows its
// renderer by identity through renames, moves and absences.
#include "upnp/renderer_selection.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using platform::WString;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Uses one string for the first two fields, so in these tests a renderer's identity and its UDN
// are the same.
RendererFacts R(const char16_t* udn, const char16_t* name, const char16_t* address) {
    return RendererFacts{udn, udn, name, address};
}

// The three kitchen names overlap on purpose: "Kitchen" is a whole name and also the start of the
// other two, while "kitch" is part of all three and equal to none.
const RendererFacts kKitchen = R(u"uuid:k1", u"Kitchen", u"10.0.0.5");
const RendererFacts kKitchen2 = R(u"uuid:k2", u"Kitchen 2", u"10.0.0.6");
const RendererFacts kKitchenette = R(u"uuid:k3", u"Kitchenette", u"10.0.0.7");
const RendererFacts kLiving = R(u"uuid:l1", u"Living Room", u"10.0.0.8");
const RendererFacts kDen = R(u"uuid:d1", u"Den player", u"10.0.0.8");  // same host as Living Room

// Lists the identities in the order given, which the comparisons rely on.
std::vector<WString> Ids(std::initializer_list<const RendererFacts*> renderers) {
    std::vector<WString> ids;
    for (const RendererFacts* r : renderers) {
        ids.push_back(r->identity);
    }
    return ids;
}

struct NameCase {
    const char* what;
    std::u16string name;
    std::vector<RendererFacts> list;
    // In the order of the row's list, not by quality of match, because the matcher's indexes are
    // turned into identities one after the other.
    std::vector<WString> found;  // identities
    bool ambiguous;
};

TEST(RendererSelectionMatch, NamesMatchByUdnAddressOrFriendlyName) {
    // An exact match, in any case and without surrounding blanks, removes the partial ones:
    // "Kitchen" finds one renderer although Kitchen 2 and Kitchenette contain it too. UDNs and
    // addresses count only as a whole, so "uuid:k" finds nothing, and "10.0.0" is taken as part of
    // a friendly name. Ambiguity needs two different renderers; the same one listed twice counts
    // once.
    const std::vector<NameCase> cases = {
        {"exact name wins over partial", u"Kitchen", {kKitchen2, kKitchen, kKitchenette}, Ids({&kKitchen}), false},
        {"any case", u"kITCHEN", {kKitchen2, kKitchen}, Ids({&kKitchen}), false},
        {"unique partial", u"living", {kKitchen, kLiving}, Ids({&kLiving}), false},
        {"two partials, none exact", u"kitch", {kKitchen2, kKitchenette}, Ids({&kKitchen2, &kKitchenette}), true},
        {"udn, any case", u"UUID:K2", {kKitchen, kKitchen2}, Ids({&kKitchen2}), false},
        {"udn is not a partial name", u"uuid:k", {kKitchen, kKitchen2}, {}, false},
        {"address", u"10.0.0.6", {kKitchen, kKitchen2}, Ids({&kKitchen2}), false},
        {"address of two renderers on one host", u"10.0.0.8", {kLiving, kDen}, Ids({&kLiving, &kDen}), true},
        {"no match", u"Bedroom", {kKitchen, kLiving}, {}, false},
        {"surrounding blanks", u"  Kitchen ", {kKitchen2, kKitchen}, Ids({&kKitchen}), false},
        {"not an address: a name with digits", u"10.0.0", {R(u"uuid:x", u"Player 10.0.0", u"10.0.0.9")},
         {u"uuid:x"}, false},
        {"two exact", u"Kitchen", {kKitchen, R(u"uuid:k9", u"kitchen", u"10.0.0.9")}, {u"uuid:k1", u"uuid:k9"}, true},
        {"same renderer listed twice", u"Kitchen", {kKitchen, kKitchen}, Ids({&kKitchen}), false},
    };
    for (const NameCase& c : cases) {
        const CRendererSelection::Match match = CRendererSelection::MatchName(c.name, c.list);
        std::vector<WString> found;
        for (const std::size_t i : match.indexes) {
            found.push_back(c.list[i].identity);
        }
        EXPECT_EQ(found, c.found) << c.what;
        EXPECT_EQ(match.ambiguous, c.ambiguous) << c.what;
    }
    // The exact flag is what separates a match that can be settled at once from a partial one that
    // has to wait for another list.
    EXPECT_TRUE(CRendererSelection::MatchName(u"kitchen", {kKitchen2, kKitchen}).exact);
    EXPECT_FALSE(CRendererSelection::MatchName(u"living", {kLiving}).exact);
}

// With no names given, the first renderer listed becomes current and stays so while it is listed,
// wherever it stands. TakeList returns whether the set of current renderers changed.
TEST(RendererSelection, NothingNamedTakesTheFirstFoundAndMovesOnlyWhenItIsGone) {
    CRendererSelection selection;
    int told = 0;
    selection.AddListener([&] { ++told; });
    EXPECT_FALSE(selection.TakeList({}));
    EXPECT_TRUE(selection.TakeList({kKitchen, kLiving}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1"));
    // Listed second now: still current.
    EXPECT_FALSE(selection.TakeList({kLiving, kKitchen}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1"));
    // Gone: the first of the list now.
    EXPECT_TRUE(selection.TakeList({kLiving}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:l1"));
    EXPECT_TRUE(selection.TakeList({}));
    EXPECT_THAT(selection.Current(), IsEmpty());
    // One call for each change: to Kitchen, to Living Room and to nothing. The first empty list
    // and the reordered one changed nothing and told nobody.
    EXPECT_EQ(told, 3);
    EXPECT_EQ(selection.GetMode(), CRendererSelection::Mode::FirstFound);
}

TEST(RendererSelection, APartialMatchWaitsOneMoreListForAnExactOne) {
    {
        CRendererSelection selection;
        selection.SetNames({u"Kitchen", u"10.0.0.8"});
        // Kitchen 2 matches "Kitchen" only in part, so it is held back for this list, and the
        // address matches nobody yet. Both names are therefore still waiting.
        selection.TakeList({kKitchen2});
        EXPECT_THAT(selection.Current(), IsEmpty()) << "Kitchen may only have answered late";
        EXPECT_THAT(selection.Waiting(), ElementsAre(u"Kitchen", u"10.0.0.8"));
        selection.TakeList({kKitchen2, kKitchen});
        EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1"));
    }
    {
        CRendererSelection selection;
        selection.SetNames({u"kitchen"});
        selection.TakeList({kKitchen2});
        EXPECT_THAT(selection.Current(), IsEmpty());
        // The second list brings no exact match either, so the partial one is accepted now. Living
        // Room stands first but does not match the name.
        selection.TakeList({kLiving, kKitchen2});
        EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k2")) << "still the only match, a list later";
    }
}

TEST(RendererSelection, ANameResolvesOnTheFirstListThatMatchesAndStaysWithThatRenderer) {
    CRendererSelection selection;
    selection.SetNames({u"living room", u"uuid:k1"});
    EXPECT_FALSE(selection.TakeList({kKitchen2}));
    EXPECT_THAT(selection.Waiting(), ElementsAre(u"living room", u"uuid:k1"));
    // Both names resolve on the same list, one by friendly name and one by UDN.
    EXPECT_TRUE(selection.TakeList({kKitchen2, kLiving, kKitchen}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:l1", u"uuid:k1"));
    // Renamed and moved to another address: the same renderer by its UDN.
    RendererFacts renamed = kLiving;
    renamed.friendlyName = u"Lounge";
    renamed.address = u"10.0.0.99";
    // False because the set of current renderers is the same; the new name is still taken in, as
    // the waiting list shows later.
    EXPECT_FALSE(selection.TakeList({renamed, kKitchen}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:l1", u"uuid:k1"));
    // Missing from a search: waited for, under the name it last had; another never takes its place.
    EXPECT_TRUE(selection.TakeList({kKitchen2, kKitchen}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1"));
    EXPECT_THAT(selection.Waiting(), ElementsAre(u"Lounge"));
    // The names were given with the living room first, yet it now comes second: the current
    // renderers follow the order of the latest list.
    EXPECT_TRUE(selection.TakeList({kKitchen, renamed}));
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1", u"uuid:l1"));
}

// A partial name with several matches gets the same one-list delay as a partial name with a single
// match, and fails on the second list.
TEST(RendererSelection, AnAmbiguousNameFailsTheSelectionBeforeAnythingIsCurrent) {
    CRendererSelection selection;
    // "Living" has a single match and would resolve alone. It must not become current, because the
    // other name makes the whole selection fail.
    selection.SetNames({u"Living", u"kitch"});
    int told = 0;
    selection.AddListener([&] { ++told; });
    EXPECT_FALSE(selection.TakeList({kLiving, kKitchen2, kKitchenette}));
    EXPECT_FALSE(selection.GetFailure().has_value()) << "a renderer called kitch may answer late";
    EXPECT_FALSE(selection.TakeList({kLiving, kKitchen2, kKitchenette}));
    const auto failure = selection.GetFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->name, u"kitch");
    // Fatal, since the candidates are indexed below. They come in list order, ready to be shown to
    // the user.
    ASSERT_EQ(failure->candidates.size(), 2u);
    EXPECT_EQ(failure->candidates[0].friendlyName, u"Kitchen 2");
    EXPECT_EQ(failure->candidates[1].friendlyName, u"Kitchenette");
    EXPECT_THAT(selection.Current(), IsEmpty()) << "nothing may start on a failed selection";
    EXPECT_EQ(told, 1) << "told once, of the failure";
    // The failure is final for this selection: a later pick does not make anything current.
    selection.Pick(kLiving);
    EXPECT_THAT(selection.Current(), IsEmpty());
}

TEST(RendererSelection, AnAmbiguousNameFailsAtOnceWhenItMatchesExactlyOrByAddress) {
    // Here a single list is enough. An address or a whole name held by two renderers is already an
    // exact match, so waiting for a better one would gain nothing.
    for (const auto& [name, list] : std::vector<std::pair<WString, std::vector<RendererFacts>>>{
             {u"10.0.0.8", {kLiving, kDen}},
             {u"Kitchen", {kKitchen, R(u"uuid:k9", u"KITCHEN", u"10.0.0.9")}}}) {
        CRendererSelection selection;
        selection.SetNames({name});
        selection.TakeList(list);
        ASSERT_TRUE(selection.GetFailure().has_value()) << platform::Narrow(name);
        EXPECT_EQ(selection.GetFailure()->candidates.size(), 2u);
    }
}

TEST(RendererSelection, AnAmbiguousSectionFailsLikeAName) {
    CRendererSelection selection;
    selection.SetSections({u"Living Room", u"kitch"});
    // Sections follow the same delay as names: the first list leaves the partial "kitch" open, the
    // second one makes it a failure.
    selection.TakeList({kLiving, kKitchen2, kKitchenette});
    selection.TakeList({kLiving, kKitchen2, kKitchenette});
    ASSERT_TRUE(selection.GetFailure().has_value());
    EXPECT_EQ(selection.GetFailure()->name, u"kitch");
}

TEST(RendererSelection, SectionsApplyToTheRendererTheyName) {
    CRendererSelection selection;
    // SectionOf answers with a position in this list. "Kitchen" goes to the exact match, so
    // Kitchen 2 gets no section; the address gives section 1 to Living Room; "Bedroom" matches
    // nobody and does no harm.
    selection.SetSections({u"Kitchen", u"10.0.0.8", u"Bedroom"});
    selection.TakeList({kKitchen2, kKitchen, kLiving});
    EXPECT_EQ(selection.SectionOf(u"uuid:k1"), 0u);
    EXPECT_EQ(selection.SectionOf(u"uuid:l1"), 1u);
    EXPECT_EQ(selection.SectionOf(u"uuid:k2"), std::nullopt);
}

TEST(RendererSelection, ThePickIsSavedAndAPickedRendererIsWaitedForWhenItMissesASearch) {
    CRendererSelection selection;
    std::vector<std::vector<CRendererSelection::Remembered>> saved;
    // Copies every list it is given, so the test can count the saves as well as read them.
    selection.SetSaver([&](const std::vector<CRendererSelection::Remembered>& r) { saved.push_back(r); });
    selection.TakeList({kKitchen, kLiving});
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1"));
    EXPECT_TRUE(saved.empty()) << "the first found is not the user's choice";
    selection.Pick(kLiving);
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:l1"));
    // Just the pick was saved. The pick replaced the first found renderer, so the saved list has
    // one entry and Kitchen is not in it.
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_EQ(saved[0].size(), 1u);
    EXPECT_EQ(saved[0][0].identity, u"uuid:l1");
    EXPECT_EQ(saved[0][0].friendlyName, u"Living Room");
    // Living Room misses a search (it restarts): nothing else is made current meanwhile.
    selection.TakeList({kKitchen});
    // This differs from the first found default, which would move on to Kitchen. A picked renderer
    // keeps its claim while it is away.
    EXPECT_THAT(selection.Current(), IsEmpty());
    EXPECT_THAT(selection.Waiting(), ElementsAre(u"Living Room"));
    RendererFacts moved = kLiving;
    moved.address = u"10.0.0.50";
    // The address has changed, but the identity is the same, so the pick applies again without a
    // new choice.
    selection.TakeList({kKitchen, moved});
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:l1"));
}

TEST(RendererSelection, CheckBoxesAddAndRemoveRoomsFromWhatIsChosen) {
    CRendererSelection selection;
    selection.TakeList({kKitchen, kLiving, kKitchen2});
    // Checking a box turns the default into a choice: Kitchen, current only because it was found
    // first, is kept and Kitchen 2 joins it.
    selection.SetChosen(kKitchen2, true);  // the first found stays, a second room is added
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1", u"uuid:k2"));
    selection.SetChosen(kKitchen, false);
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k2"));
    selection.SetChosen(kKitchen2, false);
    EXPECT_THAT(selection.Current(), IsEmpty());
    // An emptied choice still counts as a choice. If it fell back to the first found, unchecking
    // the last room would start playing in another one.
    EXPECT_FALSE(selection.TakeList({kLiving, kKitchen}));
    EXPECT_THAT(selection.Current(), IsEmpty()) << "nothing chosen stays nothing chosen for the run";
}

TEST(RendererSelection, TheRememberedChoiceIsTakenWhenNothingIsNamed) {
    {
        CRendererSelection selection;
        selection.SetRemembered({{u"uuid:l1", u"Living Room"}, {u"uuid:k2", u"Kitchen 2"}});
        selection.TakeList({kKitchen, kKitchen2});
        EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k2"));
        EXPECT_THAT(selection.Waiting(), ElementsAre(u"Living Room"));
        selection.TakeList({kKitchen, kLiving, kKitchen2});
        // Living Room joins as soon as it is listed, and Kitchen 2 stays current beside it.
        EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:l1", u"uuid:k2"));
    }
    {
        CRendererSelection selection;
        selection.SetNames({u"Kitchen"});
        selection.SetRemembered({{u"uuid:l1", u"Living Room"}});
        // The remembered renderer is on the list as well, so only the order of precedence keeps it
        // from becoming current.
        selection.TakeList({kKitchen, kLiving});
        EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1")) << "names win over what was remembered";
    }
}

TEST(RendererSelection, APickInTheDialogWinsOverTheNames) {
    CRendererSelection selection;
    selection.SetNames({u"Kitchen"});
    selection.TakeList({kKitchen, kLiving});
    // The renderer found by name stays and the new one is added to it. From here on the mode is
    // Picked, so the choice no longer rests on the name.
    selection.SetChosen(kLiving, true);
    EXPECT_THAT(selection.Current(), ElementsAre(u"uuid:k1", u"uuid:l1"));
    EXPECT_EQ(selection.GetMode(), CRendererSelection::Mode::Picked);
}

}  // namespace
