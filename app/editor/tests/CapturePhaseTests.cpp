// The capture-phase view: what a click, a drag, Return and Escape select, the size label, and
// what the view paints while idle and while dragging.
#include "quillora/editor/CapturePhase.h"

#include <QTest>
#include <gtest/gtest.h>

namespace quillora::editor {
namespace {

struct Phase {
    QImage screenshot;
    std::unique_ptr<CapturePhaseView> view;
    std::vector<QRect> regions;
    int cancels = 0;

    Phase() {
        screenshot = QImage(400, 300, QImage::Format_RGB32);
        screenshot.fill(QColor(250, 250, 250));
        view = std::make_unique<CapturePhaseView>(screenshot, nullptr);
        view->resize(400, 300);
        view->show();
        view->onRegionSelected = [this](const QRect& r) { regions.push_back(r); };
        view->onCancel = [this] { ++cancels; };
    }
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(view.get(), Qt::LeftButton, Qt::NoModifier, from);
        QTest::mouseMove(view.get(), (from + to) / 2);
        QTest::mouseMove(view.get(), to);
        QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::NoModifier, to);
    }
    QImage paint() { return view->grab().toImage(); }
};

TEST(CapturePhaseView, DragsSelectTheirNormalisedRectangleAndSmallOnesTheWholeScreen) {
    struct Case {
        const char* name;
        QPoint from, to;
        QRect expected;
    };
    const QRect whole(0, 0, 400, 300);
    const Case cases[] = {
        {"down and right", {50, 40}, {150, 90}, QRect(50, 40, 100, 50)},
        {"up and left", {150, 90}, {50, 40}, QRect(50, 40, 100, 50)},
        {"up and right", {50, 90}, {150, 40}, QRect(50, 40, 100, 50)},
        {"a click", {60, 60}, {60, 60}, whole},
        {"10 pt wide is too small", {60, 60}, {70, 160}, whole},
        {"10 pt high is too small", {60, 60}, {160, 70}, whole},
        {"11 by 11 is a region", {60, 60}, {71, 71}, QRect(60, 60, 11, 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Phase p;
        p.drag(c.from, c.to);
        ASSERT_EQ(p.regions.size(), 1u);
        EXPECT_EQ(p.regions[0], c.expected);
        EXPECT_FALSE(p.view->isSelecting());
        EXPECT_EQ(p.cancels, 0);
    }
}

TEST(CapturePhaseView, ReturnTakesTheWholeScreenAndEscapeCancels) {
    Phase p;
    QTest::keyClick(p.view.get(), Qt::Key_Return);
    ASSERT_EQ(p.regions.size(), 1u);
    EXPECT_EQ(p.regions[0], QRect(0, 0, 400, 300));
    QTest::keyClick(p.view.get(), Qt::Key_Escape);
    EXPECT_EQ(p.cancels, 1);
    EXPECT_EQ(p.regions.size(), 1u);
}

TEST(CapturePhaseView, SizeLabelCountsPixels) {
    EXPECT_EQ(CapturePhaseView::sizeLabel(QSize(100, 50), 2), "200 × 100");
    EXPECT_EQ(CapturePhaseView::sizeLabel(QSize(100, 50), 1), "100 × 50");
    EXPECT_EQ(CapturePhaseView::sizeLabel(QSize(33, 7), 1.5), "49 × 10");
}

// The size label's digits are all as wide: labels with the same number of digits take the same
// width whichever digits they are, so the label holds still while a drag changes it.
TEST(CapturePhaseView, SizeLabelDigitsAreMonospaced) {
    const double ones = CapturePhaseView::sizeLabelAdvance("111 × 11");
    for (const char* label : {"888 × 88", "100 × 70", "999 × 44"})
        EXPECT_DOUBLE_EQ(CapturePhaseView::sizeLabelAdvance(label), ones) << label;
    EXPECT_GT(CapturePhaseView::sizeLabelAdvance("1111 × 11"), ones);
}

// The size label's plate sits centred under the selection's middle and starts 5 pixels below its
// lower edge (the label 8 below it, the plate 3 above the label), for even and odd sizes.
TEST(CapturePhaseView, SizeLabelPlateSitsCentredBelowTheSelection) {
    const QRect selections[] = {QRect(100, 100, 200, 100), QRect(61, 40, 151, 77)};
    for (const QRect& selection : selections) {
        SCOPED_TRACE(selection.width());
        Phase p;
        QTest::mousePress(p.view.get(), Qt::LeftButton, Qt::NoModifier, selection.topLeft());
        QTest::mouseMove(p.view.get(), selection.topLeft() + QPoint(selection.width(), selection.height()));
        ASSERT_EQ(p.view->selectionRect(), selection);
        const QImage shot = p.paint();
        const int dimmed = shot.pixelColor(5, 5).red();
        const auto plate = [&](int x, int y) { return shot.pixelColor(x, y).red() < dimmed - 40; };
        const double middle = selection.x() + selection.width() / 2.0;
        const int lowerEdge = selection.y() + selection.height();
        // Down the middle column from the selection's lower edge: the first row of the plate.
        int top = -1;
        for (int y = lowerEdge; y < shot.height() && top < 0; ++y)
            if (plate(int(middle), y)) top = y;
        EXPECT_EQ(top, lowerEdge + 5);
        // The plate's two straight sides: the outermost plate pixels of its rows.
        ASSERT_GE(top, 0);
        int left = shot.width(), right = -1;
        for (int y = top; y < std::min(top + 24, shot.height()); ++y)
            for (int x = 0; x < shot.width(); ++x)
                if (plate(x, y)) left = std::min(left, x), right = std::max(right, x);
        const double centre = (left + right + 1) / 2.0;
        EXPECT_GE(centre, middle) << left << ".." << right;
        EXPECT_LE(centre, middle + 0.5) << left << ".." << right;
        QTest::mouseRelease(p.view.get(), Qt::LeftButton, Qt::NoModifier, selection.bottomRight());
    }
}

TEST(CapturePhaseView, DimsTheScreenshotAndShowsTheSelectionUndimmed) {
    Phase p;
    const QImage idle = p.paint();
    // 250 under black at 0.45: about 137.
    EXPECT_NEAR(idle.pixelColor(5, 150).red(), 137, 3);
    EXPECT_NEAR(idle.pixelColor(395, 5).red(), 137, 3);

    QTest::mousePress(p.view.get(), Qt::LeftButton, Qt::NoModifier, {100, 100});
    QTest::mouseMove(p.view.get(), {300, 200});
    ASSERT_TRUE(p.view->isSelecting());
    ASSERT_TRUE(p.view->selectionRect());
    EXPECT_EQ(*p.view->selectionRect(), QRect(100, 100, 200, 100));
    const QImage dragging = p.paint();
    EXPECT_EQ(dragging.pixelColor(200, 150), QColor(250, 250, 250)) << "inside the selection: undimmed";
    EXPECT_NEAR(dragging.pixelColor(50, 150).red(), 137, 3) << "outside: dimmed";
    // The hint sits 60 pt above the bottom while idle and is gone while dragging.
    int idleHint = 0, draggingHint = 0;
    for (int x = 100; x < 300; ++x) {
        idleHint += idle.pixelColor(x, 245).red() != idle.pixelColor(5, 150).red();
        draggingHint += dragging.pixelColor(x, 245).red() != dragging.pixelColor(5, 150).red();
    }
    EXPECT_GT(idleHint, 20);
    EXPECT_EQ(draggingHint, 0);
    QTest::mouseRelease(p.view.get(), Qt::LeftButton, Qt::NoModifier, {300, 200});
    EXPECT_EQ(p.regions.size(), 1u);
}

} // namespace
} // namespace quillora::editor
