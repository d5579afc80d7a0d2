#include "quillora/library/GallerySelection.h"

#include <gtest/gtest.h>

using namespace quillora::library;

namespace {
const QStringList page = {"A", "B", "C", "D", "E"};
const auto shift = Qt::ShiftModifier;
const auto command = Qt::ControlModifier;
} // namespace

TEST(GallerySelection, ShiftRangeThenCommandToggleThenShiftFromNewAnchor) {
    GallerySelection s;
    s.applyClick("D", shift, QString("B"), page);
    EXPECT_EQ(s.selectionOrder, QStringList({"B", "C", "D"}));
    EXPECT_EQ(s.anchor, "B");
    EXPECT_TRUE(s.isSelecting);
    s.applyClick("C", command, QString("D"), page);
    EXPECT_EQ(s.selectionOrder, QStringList({"B", "D"}));
    EXPECT_EQ(s.anchor, "C");
    s.applyClick("E", shift, QString("C"), page);
    EXPECT_EQ(s.selectionOrder, QStringList({"C", "D", "E"}));
    EXPECT_EQ(s.anchor, "C");
}

TEST(GallerySelection, ShiftCommandAddsTheRangeInPageOrder) {
    GallerySelection s{{"B", "D"}, QString("B"), true};
    s.applyClick("E", shift | command, std::nullopt, page);
    EXPECT_EQ(s.selectionOrder, QStringList({"B", "D", "C", "E"}));
    EXPECT_EQ(s.anchor, "B");
}

struct ClickCase {
    const char* what;
    GallerySelection before;
    QString clicked;
    Qt::KeyboardModifiers modifiers;
    std::optional<QString> preview;
    GallerySelection after;
};

// A failing row names itself in the log.
void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.what; }

class Clicks : public ::testing::TestWithParam<ClickCase> {};

TEST_P(Clicks, ChangeTheSelectionAsExpected) {
    const ClickCase& c = GetParam();
    GallerySelection s = c.before;
    s.applyClick(c.clicked, c.modifiers, c.preview, page);
    EXPECT_EQ(s, c.after) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Clicks,
    ::testing::Values(
        ClickCase{"shift with no anchor and no preview selects the clicked one alone",
                  {{"A"}, std::nullopt, true}, "C", shift, std::nullopt, {{"C"}, std::nullopt, true}},
        ClickCase{"shift from a start that is not a still image toggles instead",
                  {}, "C", shift, QString("rec"), {{"C"}, QString("C"), true}},
        ClickCase{"command-click on the previewed capture seeds and toggles it off",
                  {}, "B", command, QString("B"), {{}, QString("B"), true}},
        ClickCase{"a recording's card changes nothing", {}, "rec", command, QString("B"), {}},
        ClickCase{"plain click in selection mode toggles on", {{"A"}, QString("A"), true}, "D", {}, QString("A"),
                  {{"A", "D"}, QString("D"), true}},
        ClickCase{"command-click outside selection mode seeds the preview", {}, "D", command, QString("B"),
                  {{"B", "D"}, QString("D"), true}}));

TEST(GallerySelection, RetainExistingKeepsOrderAndDropsAMissingAnchor) {
    GallerySelection s{{"C", "A", "B"}, QString("C"), true};
    s.retainExisting({"A", "B"});
    EXPECT_EQ(s, (GallerySelection{{"A", "B"}, std::nullopt, true}));
    s.retainExisting({"X"});
    EXPECT_EQ(s, (GallerySelection{{}, std::nullopt, true}));
}

TEST(GallerySelection, PreviewAfterClick) {
    EXPECT_EQ(GallerySelection::previewAfterClick("B", QString("B"), {"D"}), "D");
    EXPECT_EQ(GallerySelection::previewAfterClick("B", QString("B"), {}), "B");
    EXPECT_EQ(GallerySelection::previewAfterClick("C", QString("D"), {"C", "D"}), "C");
    EXPECT_EQ(GallerySelection::previewAfterClick("C", QString("D"), {"D"}), "D");
    EXPECT_EQ(GallerySelection::previewAfterClick("C", std::nullopt, {}), std::nullopt);
}

TEST(GallerySelection, OrderedIDsAndWholeValues) {
    EXPECT_EQ(GallerySelection::orderedIDs({"A", "B"}, {"C", "B", "A"}), QStringList({"B", "A"}));
    EXPECT_EQ(GallerySelection::selectAll({}), (GallerySelection{{}, std::nullopt, true}));
    EXPECT_EQ(GallerySelection::selectAll({"A", "B"}), (GallerySelection{{"A", "B"}, QString("A"), true}));
    GallerySelection s;
    s.startSelecting(QString("B"), page);
    EXPECT_EQ(s, (GallerySelection{{"B"}, QString("B"), true}));
    GallerySelection r;
    r.startSelecting(QString("rec"), page);
    EXPECT_EQ(r, (GallerySelection{{}, std::nullopt, true}));
}
