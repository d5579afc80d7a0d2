// Page selector drawing on the offscreen platform: the overlay's layers (least fill, dimming, holes, rounded
// or square corners, the dragged area and its size badge, labels and hints), the crosshair image,
// and the area picker's views taking their corner radii from the window corner reader.
#include "quillora/shell/region/AreaSelection.h"
#include "quillora/shell/region/PageSelectorDrawing.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace quillora::shell::region;
using namespace std::chrono_literals;
namespace cr = quillora::capture::region;

namespace {

const QRectF bounds(0, 0, 800, 600);

QImage render(const SelectorDrawState& state, SelectorDrawCallbacks callbacks = {}) {
    QImage layer(bounds.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    layer.fill(Qt::transparent);
    QPainter p(&layer);
    drawPageSelector(p, bounds, state, callbacks);
    p.end();
    return layer;
}

int alphaAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

cr::CaptureTarget windowTarget(std::uint32_t id, cr::GRect rect) {
    return cr::CaptureTarget::ofWindow(cr::TargetWindow{id, 1, rect});
}

// The badge background (black at 0.65) is the darkest thing the overlay paints.
bool badgeAt(const QImage& image, int x, int y) { return alphaAt(image, x, y) >= 160; }

} // namespace

TEST(PageSelectorDrawing, LeastFillAndDimming) {
    struct Row {
        std::string what;
        double dim;
        int alpha; // of a pixel far from every highlight and badge
    } rows[] = {
        {"dim 0 still gets the least fill", 0, 1},
        {"dim at the least fill", 0.004, 1},
        {"the fade's goal", 0.28, 71},
        {"half", 0.5, 128},
    };
    for (const Row& r : rows) {
        SelectorDrawState s;
        s.dim = r.dim;
        const QImage image = render(s);
        EXPECT_NEAR(alphaAt(image, 5, 5), r.alpha, 1) << r.what;
        EXPECT_NEAR(alphaAt(image, 795, 300), r.alpha, 1) << r.what;
    }
    // Never a fully transparent pixel.
    SelectorDrawState s;
    s.tinted = true;
    s.shown = QRectF(100, 100, 300, 200);
    s.target = windowTarget(7, {100, 100, 300, 200});
    const QImage image = render(s);
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) ASSERT_GE(alphaAt(image, x, y), 1) << x << "," << y;
}

TEST(PageSelectorDrawing, HoverHoleUsesTheWindowsCornerRadius) {
    struct Row {
        std::string what;
        std::optional<double> radius;
        bool rounded;
    } rows[] = {
        {"no radius measured", std::nullopt, false},
        {"radius 40", 40.0, true},
        {"radius 100 fits a 200-high rect exactly", 100.0, true},
        {"radius larger than half the rect: square", 150.0, false},
    };
    for (const Row& r : rows) {
        SelectorDrawState s;
        s.dim = 0.28;
        s.shown = QRectF(100, 100, 300, 200);
        s.target = windowTarget(7, {100, 100, 300, 200});
        int asked = 0;
        const QImage image = render(s, {nullptr, [&](std::uint32_t id) {
                                            ++asked;
                                            EXPECT_EQ(id, 7u);
                                            return r.radius;
                                        }});
        EXPECT_EQ(asked, 1);
        // Just inside the corner: dimmed when the hole is rounded, clear when square.
        EXPECT_NEAR(alphaAt(image, 103, 103), r.rounded ? 71 : 1, 1) << r.what;
        // The middle of the hole is clear either way.
        EXPECT_EQ(alphaAt(image, 250, 250), 1) << r.what;
    }
    // A pane target is never rounded and its radius is not asked.
    SelectorDrawState s;
    s.dim = 0.28;
    s.shown = QRectF(100, 100, 300, 200);
    s.target = cr::CaptureTarget{{cr::ScrollTargetChoice::Kind::pane, {100, 100, 300, 200}, {}, {}}, {}, {}, {}, 7u};
    bool asked = false;
    const QImage image = render(s, {nullptr, [&](std::uint32_t) {
                                        asked = true;
                                        return std::optional<double>(40);
                                    }});
    EXPECT_FALSE(asked);
    EXPECT_EQ(alphaAt(image, 103, 103), 1);
}

TEST(PageSelectorDrawing, ChosenHighlightTooRoundIsSquare) {
    for (auto [radius, rounded] : {std::pair{40.0, true}, std::pair{120.0, false}, std::pair{0.0, false}}) {
        SelectorDrawState s;
        s.dim = 0.28;
        s.chosen = true;
        s.shown = QRectF(100, 100, 300, 200);
        s.chosenRadius = radius;
        const QImage image = render(s);
        EXPECT_NEAR(alphaAt(image, 103, 103), rounded ? 71 : 1, 1) << radius;
        // Chosen draws no hint.
        EXPECT_FALSE(badgeAt(image, 400, 550)) << radius;
    }
}

TEST(PageSelectorDrawing, TintOnlyWhenTinted) {
    for (bool tinted : {false, true}) {
        SelectorDrawState s;
        s.tinted = tinted;
        s.accent = QColor(0, 100, 200);
        s.shown = QRectF(100, 100, 300, 200);
        const QImage image = render(s);
        EXPECT_NEAR(alphaAt(image, 250, 250), tinted ? 52 : 1, 2) << tinted;
    }
}

TEST(PageSelectorDrawing, DraggedAreaAndItsSizeBadge) {
    struct Row {
        std::string what;
        QRectF drag;
        bool box;
    } rows[] = {
        {"an area", {200, 100, 300, 200}, true},
        {"dragged up and left", {500, 300, -300, -200}, true},
        {"1 point wide", {200, 100, 1, 200}, false},
        {"1 point high", {200, 100, 300, 1}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SelectorDrawState s;
        s.dim = 0.28;
        s.dragRect = r.drag;
        const QImage image = render(s);
        const QRectF n = r.drag.normalized();
        if (r.box) {
            EXPECT_EQ(alphaAt(image, int(n.center().x()), int(n.top()) + 50), 1) << "the area is clear";
            EXPECT_GT(alphaAt(image, int(n.left()) + 50, int(n.top()) - 1), 100) << "outer white line";
            EXPECT_TRUE(badgeAt(image, int(n.center().x()), int(n.bottom()) + 16)) << "size badge 16 below";
            EXPECT_FALSE(badgeAt(image, 400, 550)) << "no hint while dragging";
        } else {
            EXPECT_NEAR(alphaAt(image, int(n.left()), int(n.top()) + 50), 71, 1) << "no box";
            EXPECT_FALSE(badgeAt(image, int(n.center().x()), int(n.bottom()) + 16)) << "no size badge";
            EXPECT_TRUE(badgeAt(image, 400, 550)) << "the hover state's hint";
        }
    }
}

TEST(PageSelectorDrawing, SizeBadgeText) {
    struct Row {
        QRectF area;
        double scale;
        QString text;
    } rows[] = {
        {{0, 0, 600, 400}, 2, QStringLiteral("1200 \u00D7 800")},
        {{0, 0, 600, 400}, 1, QStringLiteral("600 \u00D7 400")},
        {{10, 10, 100.75, 50.5}, 2, QStringLiteral("201 \u00D7 101")},
        {{10, 10, 100.9, 50.9}, 1, QStringLiteral("100 \u00D7 50")},
        {{0, 0, 33.3, 10}, 1.5, QStringLiteral("49 \u00D7 15")},
    };
    for (const Row& r : rows) EXPECT_EQ(sizeBadgeText(r.area, r.scale), r.text);
    // A view without a window counts 2 pixels per point.
    PageSelectorView view(QRect(0, 0, 400, 300), {}, QImage(), std::make_shared<PickClick>());
    EXPECT_EQ(view.drawState().backingScale, 2);
}

TEST(PageSelectorDrawing, BadgeGeometry) {
    struct Row {
        QSizeF text;
        QPointF centre;
        QRectF box;
    } rows[] = {
        {{100, 20}, {400, 300}, {340, 285, 120, 30}},
        // 50 - 50.5 = -0.5 rounds away from zero to -1; 40 - 10.5 = 29.5 rounds to 30.
        {{101, 21}, {50, 40}, {-1 - 10, 30 - 5, 121, 31}},
        {{101, 20}, {0, 0}, {-51 - 10, -10 - 5, 121, 30}},
    };
    for (const Row& r : rows) EXPECT_EQ(badgeRect(r.text, r.centre), r.box) << r.centre.x();
}

TEST(PageSelectorDrawing, HintsAndLabel) {
    struct Row {
        bool holdToPick, onBack, wholeWindow;
        QString hint;
    } rows[] = {
        {true, true, true, QStringLiteral("Click a window or pane  \u00B7  Release Space to drag an area  \u00B7  Esc to cancel")},
        {false, true, true, QStringLiteral("Click to capture  \u00B7  Space to go back to dragging  \u00B7  Esc to cancel")},
        {false, true, false, QStringLiteral("Click to capture  \u00B7  Drag for any area  \u00B7  Space for whole window  \u00B7  Esc to cancel")},
        {false, false, true, QStringLiteral("Click to capture  \u00B7  Drag for any area  \u00B7  Space for whole window  \u00B7  Esc to cancel")},
    };
    for (const Row& r : rows) EXPECT_EQ(selectorHint(r.holdToPick, r.onBack, r.wholeWindow), r.hint);

    // A hovered target without a highlight draws only the hint.
    SelectorDrawState s;
    s.dim = 0.28;
    s.target = windowTarget(7, {100, 100, 300, 200});
    const QImage onlyHint = render(s);
    EXPECT_TRUE(badgeAt(onlyHint, 400, 550));
    EXPECT_NEAR(alphaAt(onlyHint, 120, 124), 71, 1);
    // With a highlight: the label 12 inside its left edge and 24 above its top.
    s.shown = QRectF(100, 100, 300, 200);
    std::string asked;
    const QImage labelled = render(s, {[&](const cr::CaptureTarget&) {
                                           asked = "Window";
                                           return std::string("Window");
                                       },
                                       nullptr});
    EXPECT_EQ(asked, "Window");
    EXPECT_TRUE(badgeAt(labelled, 100 + 12 + 2, 76));
    EXPECT_FALSE(badgeAt(labelled, 100 + 12 - 3, 76));
    EXPECT_TRUE(badgeAt(labelled, 400, 550));
}

// The label never lies over the top of what it names, where a window shows its title and tabs
// and a page its heading: above the highlight where the screen has room, else inside along its
// foot.
TEST(PageSelectorDrawing, LabelLeavesTheTopOfTheHighlightClear) {
    struct Row {
        const char* name;
        QRectF shown;
        int labelY; // a row through the label's middle
    } rows[] = {
        {"room above", QRectF(100, 100, 500, 300), 76},
        {"just enough room above", QRectF(100, 38, 500, 300), 14},
        {"a window at the top of the screen", QRectF(0, 0, 800, 560), 536},
        {"a page a little below the top", QRectF(40, 20, 600, 400), 396},
    };
    const std::string text = "Whole window";
    const QFontMetricsF metrics(hoverLabelFont());
    for (const Row& r : rows) {
        SelectorDrawState s;
        s.dim = 0.28;
        s.target = windowTarget(7, {r.shown.x(), r.shown.y(), r.shown.width(), r.shown.height()});
        s.shown = r.shown;
        const QImage image = render(s, {[&](const cr::CaptureTarget&) { return text; }, nullptr});
        // The first 40 rows of the highlight, a window's title bar and tabs, show the screen
        // undimmed apart from the outline.
        int covered = 0;
        for (int y = int(r.shown.top()) + 3; y < int(r.shown.top()) + 40; ++y)
            for (int x = int(r.shown.left()) + 3; x < int(r.shown.left()) + 200; ++x) covered += badgeAt(image, x, y);
        EXPECT_EQ(covered, 0) << r.name;
        EXPECT_TRUE(badgeAt(image, int(r.shown.left()) + 12 + 4, r.labelY)) << r.name;
        const QPointF centre = hoverLabelCentre(r.shown, {metrics.horizontalAdvance(QString::fromStdString(text)), metrics.height()}, bounds);
        EXPECT_DOUBLE_EQ(centre.x() - (metrics.horizontalAdvance(QString::fromStdString(text)) + 20) / 2, r.shown.left() + 12) << r.name;
        EXPECT_TRUE(bounds.contains(badgeRect({metrics.horizontalAdvance(QString::fromStdString(text)), metrics.height()}, centre))) << r.name;
    }
}

// Drawn straight over the frozen screen, the picture is the layer laid over it: the hole shows
// the screen, the rest is dimmed, the outline and the badges are the same.
TEST(PageSelectorDrawing, OverTheFrozenScreenAsOverALayer) {
    QImage screen(800, 600, QImage::Format_RGB32);
    for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x) screen.setPixel(x, y, qRgb(40 + x % 200, 90, 200 - y % 150));
    SelectorDrawState s;
    s.dim = 0.28;
    s.shown = QRectF(100, 100, 300, 200);
    s.target = windowTarget(7, {100, 100, 300, 200});
    const SelectorDrawCallbacks callbacks{[](const cr::CaptureTarget&) { return std::string("Window"); },
                                          [](std::uint32_t) { return std::optional<double>(12); }};
    QImage layered = screen.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&layered);
        p.drawImage(0, 0, render(s, callbacks));
    }
    QImage direct = screen.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter p(&direct);
        SelectorDrawState over = s;
        over.overBackdrop = true;
        drawPageSelector(p, QRectF(0, 0, 800, 600), over, callbacks);
    }
    int worst = 0;
    for (int y = 0; y < 600; y += 3)
        for (int x = 0; x < 800; x += 3) {
            const QColor a = layered.pixelColor(x, y), b = direct.pixelColor(x, y);
            worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
        }
    EXPECT_LE(worst, 2);
    EXPECT_EQ(direct.pixelColor(250, 200), screen.pixelColor(250, 200)) << "the hole shows the screen";
    EXPECT_LT(direct.pixelColor(50, 50).green(), 70) << "dimmed outside";
}

TEST(SelectorCrosshair, Image) {
    const QImage image = selectorCrosshairImage(1);
    ASSERT_EQ(image.size(), QSize(32, 32));
    struct Row {
        std::string what;
        int x, y;
        int grey, alpha; // straight colour; grey -1: not compared
    } rows[] = {
        {"corner", 0, 0, -1, 0},
        {"far corner", 31, 31, -1, 0},
        {"centre pixel", 15, 15, 51, 69},
        {"arm above", 15, 10, 0, 191},
        {"arm below", 15, 20, 0, 191},
        {"arm left", 10, 15, 0, 191},
        {"arm right", 20, 15, 0, 191},
        {"arm tip", 15, 26, 0, 191},
        {"halo beyond the top arm", 15, 3, 255, 48},
        {"halo beside an arm", 14, 5, 255, 48},
        {"disc", 12, 12, 46, 38},
        {"outside everything", 4, 4, -1, 0},
    };
    for (const Row& r : rows) {
        const QColor c = image.pixelColor(r.x, r.y);
        EXPECT_NEAR(c.alpha(), r.alpha, 1) << r.what;
        if (r.grey >= 0) {
            EXPECT_NEAR(c.red(), r.grey, 3) << r.what;
            EXPECT_EQ(c.red(), c.green()) << r.what;
            EXPECT_EQ(c.green(), c.blue()) << r.what;
        }
    }
    // The ring lies on the disc: darker and more opaque than the disc alone.
    EXPECT_GT(image.pixelColor(19, 11).alpha(), 38);
    const QImage retina = selectorCrosshairImage(2);
    EXPECT_EQ(retina.size(), QSize(64, 64));
    EXPECT_NEAR(retina.pixelColor(31, 31).alpha(), 69, 1);
    EXPECT_EQ(selectorCrosshairCursor().hotSpot(), QPoint(15, 15));
    EXPECT_EQ(selectorCrosshairCursor().pixmap().size(), QSize(32, 32));
}

TEST(PageSelectorViewRadii, HoverAndChoiceUseTheCornerRadius) {
    const std::vector<cr::TargetWindow> windows{{7, 1, {100, 100, 300, 200}}};
    // Configured as the area picker configures it.
    const auto asPicker = [](PageSelectorView& v) {
        v.holdToPick = true;
        v.tinted = true;
        v.known = [](cr::GPoint, const cr::TargetWindow&) { return std::optional<cr::CaptureTarget>(); };
        v.ask = [](cr::GPoint, const cr::TargetWindow& w) { return cr::CaptureTarget::ofWindow(w); };
    };
    PageSelectorView view(QRect(0, 0, 800, 600), windows, QImage(), std::make_shared<PickClick>());
    asPicker(view);
    view.cornerRadius = [](std::uint32_t id) { return id == 7 ? std::optional<double>(40) : std::nullopt; };
    view.setPointer(QPointF(250, 200));
    view.refreshHover();
    ASSERT_TRUE(view.target());
    EXPECT_EQ(view.cursor().shape(), Qt::ArrowCursor) << "the arrow over a target in hold-to-pick";
    const QImage hover = view.renderOverlay();
    // Tinted, not dimmed: inside the rounded hole the tint, outside its corner the least fill.
    EXPECT_EQ(alphaAt(hover, 103, 103), 1);
    EXPECT_GE(alphaAt(hover, 250, 250), 45);

    cr::GRect picked;
    view.onSelected = [&](cr::GRect r, std::optional<cr::CaptureTarget>) { picked = r; };
    QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&view, &ret);
    EXPECT_TRUE(view.chosen());
    EXPECT_EQ(view.chosenRadius(), 40);
    EXPECT_EQ(picked, (cr::GRect{100, 100, 300, 200}));
    const QImage chosen = view.renderOverlay();
    EXPECT_EQ(alphaAt(chosen, 103, 103), 1);
    EXPECT_FALSE(badgeAt(chosen, 400, 550));

    // Off every window: no target, the crosshair again.
    PageSelectorView other(QRect(0, 0, 800, 600), windows, QImage(), std::make_shared<PickClick>());
    asPicker(other);
    other.setPointer(QPointF(700, 50));
    other.refreshHover();
    EXPECT_FALSE(other.target());
    EXPECT_EQ(other.cursor().shape(), Qt::BitmapCursor);
}

TEST(AreaSelectionCorners, ViewsAskTheCornerReader) {
    auto map = std::make_shared<cr::PickMap>(std::vector<cr::TargetWindow>{{77, 1, {10, 10, 200, 150}}},
                                             [](std::int32_t, cr::GPoint) { return std::vector<cr::AccessibilityNode>{}; }, 0);
    AreaSelection selection(map, QUILLORA_FAKE_HELPER);
    ASSERT_FALSE(selection.panels().empty());
    PageSelectorView* view = selection.panels().front();
    ASSERT_TRUE(view->cornerRadius);
    EXPECT_FALSE(view->cornerRadius(77));
    // The stand-in helper's window has corners cut 3 steps deep.
    selection.corners().read(map->windows());
    ASSERT_TRUE(quillora::testing::waitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return view->cornerRadius(77).has_value();
        },
        10s, 5ms));
    EXPECT_NEAR(*view->cornerRadius(77), 3 / 0.2928932188134524, 1e-9);
    selection.close(false);
}

// Escape in the window picker (nothing is captured next) fades its panels out and then removes
// them; the capture flow sees the picker closed at once. With reduce motion they go at once.
TEST(AreaSelectionClose, EscapeFadesThePanelsOutUnlessMotionIsReduced) {
    auto map = std::make_shared<cr::PickMap>(std::vector<cr::TargetWindow>{{77, 1, {10, 10, 200, 150}}},
                                             [](std::int32_t, cr::GPoint) { return std::vector<cr::AccessibilityNode>{}; }, 0);
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        AreaSelection selection(map, QUILLORA_FAKE_HELPER);
        ASSERT_FALSE(selection.panels().empty());
        QPointer<PageSelectorView> view = selection.panels().front();
        view->reduceMotion = [reduce] { return reduce; };
        view->show();
        ASSERT_TRUE(selection.isShowing());
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(view, &escape);
        EXPECT_FALSE(selection.isShowing()) << "closed for the capture flow";
        ASSERT_TRUE(view) << "removed only once hidden";
        if (!reduce) {
            EXPECT_TRUE(view->isVisible()) << "still on screen, fading";
            EXPECT_GT(view->windowOpacity(), 0.0);
            EXPECT_TRUE(view->testAttribute(Qt::WA_TransparentForMouseEvents)) << "clicks go through while it fades";
        } else {
            EXPECT_FALSE(view->isVisible()) << "gone at once";
        }
        ASSERT_TRUE(quillora::testing::waitUntil(
            [&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                return !view;
            },
            10s, 5ms));
    }
}

// Going back to the area drag (Space released without a pick) takes the panels away at once: the
// drag's helper reads the screen next, and a fading panel would be in its picture.
TEST(AreaSelectionClose, GoingBackToTheAreaDragRemovesThePanelsAtOnce) {
    auto map = std::make_shared<cr::PickMap>(std::vector<cr::TargetWindow>{{77, 1, {10, 10, 200, 150}}},
                                             [](std::int32_t, cr::GPoint) { return std::vector<cr::AccessibilityNode>{}; }, 0);
    AreaSelection selection(map, QUILLORA_FAKE_HELPER);
    ASSERT_FALSE(selection.panels().empty());
    QPointer<PageSelectorView> view = selection.panels().front();
    view->reduceMotion = [] { return false; };
    view->show();
    view->spaceReleased();
    EXPECT_FALSE(selection.isShowing());
    EXPECT_TRUE(!view || !view->isVisible());
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quillora::testing::TempHome home;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
