/*
 * Drives the header's button and pill with synthetic pointer events and checks the result by
 * rendering them offscreen and reading the alpha of single pixels. A white colour or a solid label
 * turns tint strength and opacity into a number to compare. The animation setting is shared by the
 * whole process, so each test first installs a ReduceMotion guard; with motion reduced, hover and
 * press reach their end state at once and can be sampled right after the event.
 */
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/library/gallery/HeaderControls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

using namespace quillora::library;

namespace {

// Renders a control on a transparent canvas, so a pixel's alpha is exactly what the control drew.
QImage render(QWidget& w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out DrawWindowBackground, which is on by default and would
    // fill the canvas and hide the control's own alpha.
    w.render(&image, {}, {}, QWidget::DrawChildren);
    return image;
}

int alphaAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)); }

// sendEvent delivers synchronously, so the control has handled the enter or leave by the time this
// returns, wherever the real pointer is.
void hover(QWidget& w, bool in) {
    if (in) {
        QEnterEvent enter(QPointF(2, 2), w.mapToGlobal(QPointF(2, 2)), w.mapToGlobal(QPointF(2, 2)));
        QApplication::sendEvent(&w, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&w, &leave);
    }
}

// Must be a named local: the source stays installed until the end of the scope. The destructor
// clears the source instead of restoring the previous one, so guards must not be nested.
struct ReduceMotion {
    explicit ReduceMotion(bool on) { GalleryMotion::setReduceMotionSource([on] { return on; }); }
    ~ReduceMotion() { GalleryMotion::setReduceMotionSource({}); }
};

// A label that fills its whole area, so its opacity can be read off one pixel.
void solidLabel(SubtleHeaderControl& c) {
    c.setContent([](QPainter& p, const QRectF& area) { p.fillRect(area, Qt::white); });
}

} // namespace

TEST(HeaderControls, SquareButtonShows32AndTakesClicksAndHoverIn44) {
    ReduceMotion still(true);
    SubtleHeaderButton button;
    button.setPrimaryColor(Qt::white);
    EXPECT_EQ(button.size(), QSize(44, 44));
    // The 32 px square is centred in 44 px: (44 - 32) / 2 = 6, so it covers 6 to 38 on both axes.
    EXPECT_EQ(button.visibleRect(), QRectF(6, 6, 32, 32));

    QImage idle = render(button);
    EXPECT_EQ(alphaAt(idle, 22, 22), 0) << "no background without the pointer";

    hover(button, true);
    EXPECT_TRUE(button.isHovering());
    QImage hovered = render(button);
    // The tolerance of 1 allows for rounding when the tint is blended into 8-bit alpha.
    EXPECT_NEAR(alphaAt(hovered, 22, 22), qRound(255 * HoverDownStyle::hoverTint), 1);
    EXPECT_EQ(alphaAt(hovered, 2, 22), 0) << "the hover background stays inside the 32 px square";
    EXPECT_EQ(alphaAt(hovered, 7, 7), 0) << "its corners are rounded";
    hover(button, false);
    EXPECT_EQ(alphaAt(render(button), 22, 22), 0);

    // A click in the band around the square still counts.
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(2, 2));
    // (42, 41) lies past the square's far edge at 38 but inside the 44 px control.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(42, 41));
    EXPECT_EQ(clicked.count(), 2);
}

TEST(HeaderControls, PressTintsTheWholeControlIncludingTheBand) {
    ReduceMotion still(true);
    SubtleHeaderButton button;
    button.setPrimaryColor(Qt::white);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(22, 22));
    const QImage pressed = render(button);
    // Both samples lie in the 6 px band that the hover background leaves empty, so what is
    // measured there is the press tint.
    EXPECT_NEAR(alphaAt(pressed, 2, 22), qRound(255 * HoverDownStyle::pressedTint), 1);
    EXPECT_NEAR(alphaAt(pressed, 22, 2), qRound(255 * HoverDownStyle::pressedTint), 1);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(22, 22));
    EXPECT_EQ(alphaAt(render(button), 2, 22), 0);
}

TEST(HeaderControls, DisabledControlDimsItsLabelAndIgnoresClicks) {
    ReduceMotion still(true);
    SubtleHeaderButton button;
    solidLabel(button);
    // The label is opaque before disabling, so the alpha read afterwards is the disabled opacity
    // itself.
    EXPECT_EQ(alphaAt(render(button), 22, 22), 255);
    button.setEnabled(false);
    EXPECT_NEAR(alphaAt(render(button), 22, 22), qRound(255 * HoverDownStyle::disabledOpacity), 1);
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(22, 22));
    EXPECT_EQ(clicked.count(), 0);
}

TEST(HeaderControls, HoverFadesInUnlessMotionIsReduced) {
    {
        ReduceMotion moving(false);
        SubtleHeaderButton button;
        hover(button, true);
        EXPECT_LT(button.hoverProgress(), 1.0) << "the background fades in rather than jumping";
        QElapsedTimer deadline;
        deadline.start();
        while (button.hoverProgress() < 1.0 && deadline.elapsed() < 20000) QTest::qWait(5);
        EXPECT_EQ(button.hoverProgress(), 1.0);
    }
    {
        // Starts in its own block, after the first guard has been destroyed; otherwise that
        // guard's destructor would clear this setting.
        ReduceMotion still(true);
        SubtleHeaderButton button;
        hover(button, true);
        EXPECT_EQ(button.hoverProgress(), 1.0);
        QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(22, 22));
        EXPECT_EQ(button.pressProgress(), 1.0);
        QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(22, 22));
    }
}

TEST(HeaderControls, PillGrowsWithItsLabelAndKeepsItsHeight) {
    ReduceMotion still(true);
    SubtleHeaderPill shortPill(QStringLiteral("AI"));
    SubtleHeaderPill longPill(QStringLiteral("Add iPad and more"));
    for (SubtleHeaderPill* pill : {&shortPill, &longPill}) {
        EXPECT_EQ(pill->sizeHint().width(), pill->labelWidth() + 20);
        EXPECT_EQ(pill->sizeHint().height(), 44);
        pill->resize(pill->sizeHint());
        EXPECT_EQ(pill->visibleRect().height(), 32);
        EXPECT_EQ(pill->visibleRect().top(), 6);
    }
    // The 20 px of padding is the same for both pills, so it cancels out and the difference is
    // purely the text.
    EXPECT_EQ(longPill.sizeHint().width() - shortPill.sizeHint().width(), longPill.labelWidth() - shortPill.labelWidth());

    // A dot beside the text widens the label.
    const int plain = shortPill.sizeHint().width();
    shortPill.setDot(QColor(Qt::green));
    EXPECT_GT(shortPill.sizeHint().width(), plain);

    // The hover background spans the pill's width and 32 px of its height.
    shortPill.setPrimaryColor(Qt::white);
    // Without label and dot, the pixel at the centre of the 60 x 44 pill, (30, 22), shows nothing
    // but the background. Rows 3 and 41 fall outside the visible 6 to 38.
    shortPill.setLabelText({});
    shortPill.setDot(std::nullopt);
    shortPill.resize(60, 44);
    hover(shortPill, true);
    const QImage hovered = render(shortPill);
    EXPECT_NEAR(alphaAt(hovered, 30, 22), qRound(255 * HoverDownStyle::hoverTint), 1);
    EXPECT_EQ(alphaAt(hovered, 30, 3), 0);
    EXPECT_EQ(alphaAt(hovered, 30, 41), 0);
}
