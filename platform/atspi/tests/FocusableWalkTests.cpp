// Where the focus goes in a pane: the walk's rules on a made-up tree — the topmost focusable link
// or button inside the pane, its edges, the depth limit, and its limits in elements and time.
#include "quillora/platform/atspi/FocusableWalk.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using namespace quillora::platform::atspi;

namespace {

// The defaults make a plain container: not a link or button, not focusable and without a position,
// so it adds depth and elements to a tree but is no candidate itself.
struct FakeNode {
    std::string role = "panel";
    bool focusable = false;
    std::optional<std::pair<double, double>> at;
    std::vector<int> children;
};

// Nodes by number; 0 is the root.
struct FakeTree {
    std::map<int, FakeNode> nodes;
    // The largest value of the type, so a case that leaves it alone doesn't run out of time.
    std::size_t timeLeft = static_cast<std::size_t>(-1); // looks at the clock before it runs out
    std::size_t looked = 0;
    bool linkOrButton(int n) { return nodes[n].role == "link" || nodes[n].role == "button"; }
    bool focusable(int n) { return nodes[n].focusable; }
    std::optional<std::pair<double, double>> position(int n) { return nodes[n].at; }
    std::vector<int> children(int n) { return nodes[n].children; }
    // Counts the look before comparing: with timeLeft 5 the first five looks answer false and the
    // sixth answers true.
    bool outOfTime() { return ++looked > timeLeft; }

    // Appends a child to `parent` and answers its number.
    int add(int parent, FakeNode node) {
        // The next number is the current size, which works only while nodes are numbered without
        // gaps and the root is already there. In an empty tree the first child would get 0 and
        // become its own child.
        const int id = static_cast<int>(nodes.size());
        nodes[id] = std::move(node);
        nodes[parent].children.push_back(id);
        return id;
    }
    // A chain of plain containers `levels` deep below `parent`; answers the deepest.
    int chain(int parent, int levels) {
        // `parent` moves down with each new node, so zero levels answer the node passed in. A link
        // added below chain(0, 3) lies four levels under the root.
        for (int i = 0; i < levels; ++i) parent = add(parent, {});
        return parent;
    }
};

FakeNode link(double x, double y, bool focusable = true, const char* role = "link") { return {role, focusable, std::make_pair(x, y), {}}; }

// The pane: x 0..200, y 100..700.
std::optional<int> walk(FakeTree& t, WalkLimits limits = {}) { return topFocusableIn(t, 0, 0.0, 100.0, 200.0, 600.0, limits); }

// `build` fills the tree and records the numbers of the nodes a case cares about under readable
// names, so that `expected` needn't know the numbering.
struct WalkCase {
    const char* name;
    std::function<void(FakeTree&, std::map<std::string, int>&)> build;
    const char* expected; // the name of the node found; "" for none
    WalkLimits limits{};
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class PaneFocusWalk : public ::testing::TestWithParam<WalkCase> {};

} // namespace

TEST_P(PaneFocusWalk, FindsTheTopmostFocusableLinkOrButtonInsideThePane) {
    FakeTree tree;
    // The root has to be in place before `build` runs, because add() takes its numbers from the
    // size of the map.
    tree.nodes[0] = {"document web", false, std::make_pair(0.0, 0.0), {}};
    std::map<std::string, int> named;
    GetParam().build(tree, named);
    const auto found = walk(tree, GetParam().limits);
    if (std::string(GetParam().expected).empty()) {
        EXPECT_FALSE(found) << "found node " << found.value_or(-1);
        return;
    }
    ASSERT_TRUE(found);
    // at() throws when a case expects a name it didn't record; operator[] would quietly answer 0,
    // the root.
    EXPECT_EQ(*found, named.at(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaneFocusWalk,
    ::testing::Values(
        WalkCase{"topmostOfSeveral",
                 [](FakeTree& t, auto& n) {
                     // The top link is neither the first nor the last child and lies deepest, so
                     // only comparing heights (150 against 300 and 400) picks it.
                     n["low"] = t.add(0, link(10, 400));
                     n["top"] = t.add(t.chain(0, 3), link(10, 150));
                     n["middle"] = t.add(0, link(10, 300));
                 },
                 "top"},
        WalkCase{"aButtonCountsAsALink",
                 [](FakeTree& t, auto& n) {
                     n["link"] = t.add(0, link(10, 300));
                     n["button"] = t.add(0, link(10, 200, true, "button"));
                 },
                 "button"},
        WalkCase{"anEqualTopKeepsTheFirstMet",
                 [](FakeTree& t, auto& n) {
                     // Both links are at y 200, so a later one must be strictly higher to replace
                     // the one already held.
                     n["first"] = t.add(0, link(10, 200));
                     n["second"] = t.add(0, link(50, 200));
                 },
                 "first"},
        WalkCase{"notFocusableIsPassedOver",
                 [](FakeTree& t, auto& n) {
                     // At 150 this link would beat the one at 250 if the focusable flag were
                     // ignored.
                     t.add(0, link(10, 150, false));
                     n["focusable"] = t.add(0, link(10, 250));
                 },
                 "focusable"},
        WalkCase{"otherRolesArePassedOver",
                 [](FakeTree& t, auto& n) {
                     t.add(0, link(10, 150, true, "entry"));
                     n["link"] = t.add(0, link(10, 250));
                 },
                 "link"},
        WalkCase{"theLeftAndTopEdgesAreInside",
                 [](FakeTree& t, auto& n) { n["corner"] = t.add(0, link(0, 100)); },
                 "corner"},
        WalkCase{"theRightEdgeIsOutside", [](FakeTree& t, auto&) { t.add(0, link(200, 300)); }, ""},
        WalkCase{"theBottomEdgeIsOutside", [](FakeTree& t, auto&) { t.add(0, link(10, 700)); }, ""},
        WalkCase{"aboveThePaneIsOutside",
                 [](FakeTree& t, auto& n) {
                     // One unit above the pane's top edge at 100. It would win on height if it
                     // were let in.
                     t.add(0, link(10, 99));
                     n["inside"] = t.add(0, link(10, 650));
                 },
                 "inside"},
        WalkCase{"withoutAPositionItIsPassedOver",
                 [](FakeTree& t, auto& n) {
                     t.add(0, FakeNode{"link", true, std::nullopt, {}});
                     n["placed"] = t.add(0, link(10, 300));
                 },
                 "placed"},
        WalkCase{"aLinksChildrenAreLookedAt",
                 [](FakeTree& t, auto& n) {
                     // The outer link is itself a valid answer at 500, yet the button inside it is
                     // higher at 120, so the walk must go on below a match.
                     const int outer = t.add(0, link(10, 500));
                     n["inner"] = t.add(outer, link(10, 120, true, "button"));
                 },
                 "inner"},
        WalkCase{"thirtyNineLevelsDownIsLookedAt", [](FakeTree& t, auto& n) { n["deep"] = t.add(t.chain(0, 38), link(10, 200)); },
                 "deep"},
        WalkCase{"fortyLevelsDownIsNot",
                 [](FakeTree& t, auto& n) {
                     // The chain ends at level 39, which puts this link at level 40, just past the
                     // default depth limit. Were it seen, its 150 would beat the 400 of the
                     // shallow one.
                     t.add(t.chain(0, 39), link(10, 150));
                     n["shallow"] = t.add(0, link(10, 400));
                 },
                 "shallow"},
        // A walk that runs out has not seen the whole pane: the link it holds may not be the top one.
        WalkCase{"runningOutOfElementsFindsNothing",
                 [](FakeTree& t, auto&) {
                     // The root, this link and twenty containers make 22 elements against a limit
                     // of 10. The link fits, but the answer must still be empty.
                     t.add(0, link(10, 150));
                     t.chain(0, 20);
                 },
                 "", WalkLimits{40, 10}},
        WalkCase{"aTreeWithinTheElementLimitIsWalkedWhole",
                 [](FakeTree& t, auto& n) {
                     // The root, seven containers and the link make nine elements, which stays
                     // under the limit of 10.
                     t.chain(0, 7);
                     n["last"] = t.add(0, link(10, 150));
                 },
                 "last", WalkLimits{40, 10}},
        WalkCase{"runningOutOfTimeFindsNothing",
                 [](FakeTree& t, auto&) {
                     t.add(0, link(10, 150));
                     t.chain(0, 20);
                     // The element limit is left at its default here, so it is the sixth look at
                     // the clock that cuts the walk short.
                     t.timeLeft = 5;
                 },
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });
