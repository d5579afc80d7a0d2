#pragma once
// The key of the tool already in use, pressed again in a window that hosts the canvas: what the
// tool was doing is dropped and the tool is built anew, while the shape just drawn stays the
// target of the colour and width controls and a stroke waiting to become a shape keeps waiting.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/editor/LineAnnotations.h"

#include <QAbstractButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace quillora::editor::testing {

// `key` presses a key in the window the way the user's keyboard reaches it.
inline void pressTheCurrentToolsKeyAgain(canvas::AnnotationCanvasWidget& canvas, const std::function<void(Qt::Key)>& key) {
    constexpr int waitMs = 10000;
    auto& c = canvas.controller();
    auto& state = c.state();
    QWidget* v = canvas.viewport();
    const Point o = c.imageRect().origin;
    auto at = [&](Point p) { return canvas.toViewport(o + p).toPoint(); };
    auto byID = [&](const Uuid& id) -> AnnotationPtr {
        for (const auto& a : c.annotations())
            if (a->id() == id) return a;
        return nullptr;
    };

    // The selection tool over an arrow: the arrow is hovered.
    auto arrow = std::make_shared<ArrowAnnotation>(o + Point{180, 40}, o + Point{290, 40}, std::nullopt, std::nullopt,
                                                   Color::black(), 4);
    c.appendAnnotation(arrow);
    c.refreshAfterToolEdit();
    key(Qt::Key_V);
    ASSERT_EQ(c.currentToolType(), ToolType::select);
    QTest::mouseMove(v, at({235, 40}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.hoveredArrow() == arrow; }, waitMs)) << "the pointer hovers the arrow";
    const canvas::DrawingTool* selectTool = c.currentTool();
    key(Qt::Key_V);
    EXPECT_EQ(c.currentToolType(), ToolType::select);
    EXPECT_EQ(state.currentToolType(), ToolType::select);
    EXPECT_NE(c.currentTool(), selectTool) << "the tool is built anew";
    EXPECT_FALSE(c.hoveredArrow()) << "the old tool's hover goes with it";
    EXPECT_FALSE(c.hoveredArrowEnd());

    // A pen stroke that becomes a line after a pause; the pause is long here, so that only the
    // key could settle it.
    c.smartShapeBeat = 60;
    key(Qt::Key_P);
    ASSERT_EQ(c.currentToolType(), ToolType::pen);
    const size_t before = c.annotations().size();
    const QPoint from = at({30, 120}), to = at({170, 124});
    QTest::mousePress(v, Qt::LeftButton, Qt::NoModifier, from);
    for (int i = 1; i <= 6; ++i) QTest::mouseMove(v, from + (to - from) * i / 6);
    QTest::mouseRelease(v, Qt::LeftButton, Qt::NoModifier, to);
    ASSERT_EQ(c.annotations().size(), before + 1);
    ASSERT_TRUE(c.pendingShape().has_value()) << "the stroke waits to become a line";
    const Uuid drawn = c.pendingShape()->pen->id();
    ASSERT_EQ(c.justDrawnID(), std::optional<Uuid>(drawn));
    const canvas::DrawingTool* pen = c.currentTool();
    key(Qt::Key_P);
    EXPECT_EQ(c.currentToolType(), ToolType::pen);
    EXPECT_NE(c.currentTool(), pen) << "the tool is built anew";
    ASSERT_TRUE(c.pendingShape().has_value()) << "the stroke still waits to become a line";
    EXPECT_EQ(c.pendingShape()->pen->id(), drawn);
    EXPECT_EQ(c.justDrawnID(), std::optional<Uuid>(drawn)) << "the stroke is still the shape just drawn";

    // The colour slot's key and the window's width control both reach the stroke.
    const Color slot2 = state.pinnedSlots().at(1);
    ASSERT_FALSE(slot2 == byID(drawn)->color()) << "the slot must change the colour for the check to mean anything";
    key(Qt::Key_2);
    EXPECT_TRUE(QTest::qWaitFor([&] { auto a = byID(drawn); return a && a->color() == slot2; }, waitMs))
        << "the stroke takes the slot's colour";
    const QString widthName = state.currentWidth() == 12 ? "Stroke width: Extra Thick" : "Stroke width: Thick";
    QAbstractButton* widthButton = nullptr;
    for (auto* b : canvas.window()->findChildren<QAbstractButton*>())
        if (b->accessibleName() == widthName && b->isVisible()) widthButton = b;
    ASSERT_NE(widthButton, nullptr) << widthName.toStdString();
    const double oldWidth = byID(drawn)->strokeWidth();
    QTest::mouseClick(widthButton, Qt::LeftButton, Qt::NoModifier, widthButton->rect().center());
    EXPECT_TRUE(QTest::qWaitFor([&] {
        auto a = byID(drawn);
        return a && a->strokeWidth() != oldWidth && a->strokeWidth() == state.scaledStrokeWidth();
    }, waitMs)) << "the stroke takes the new width";
    EXPECT_TRUE(arrow->color() == Color::black()) << "nothing else changes";
    EXPECT_EQ(arrow->strokeWidth(), 4);
}

} // namespace quillora::editor::testing
