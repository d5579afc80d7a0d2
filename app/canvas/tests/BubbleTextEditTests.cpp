// The note editor's caret, rendered offscreen: as tall as the font's capitals, standing on the
// baseline of its line, 2 pixels wide at 100 %, and blinking on its own.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/canvas/BubbleTextEdit.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QTest>

#include "OffscreenApplication.h"

#include <gtest/gtest.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

void ensureApplication() {
    quillora::canvas::testing::ensureOffscreenApplication(true);
}

struct Box {
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1; // right and bottom inclusive
    bool empty() const { return right < 0; }
    int height() const { return bottom - top + 1; }
    int width() const { return right - left + 1; }
};

struct CaretFixture : ::testing::Test {
    std::shared_ptr<AnnotationState> state;
    std::unique_ptr<AnnotationCanvasWidget> widget;
    BubbleTextEdit* editor = nullptr;

    void SetUp() override {
        ensureApplication();
        state = AnnotationState::make(true, std::make_shared<SmartShapePreferences>(false),
                                      std::make_shared<ObjectSnapPreferences>(false),
                                      std::make_shared<MemoryDefaultsStore>());
        widget = std::make_unique<AnnotationCanvasWidget>(state);
        widget->resize(800, 600);
        widget->setImage(nullptr, Size{3000, 3000});
        widget->setMagnification(1);
        widget->show();
        widget->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(widget.get()));
        widget->controller().beginTextEditing(nullptr, Point{100, 100}, {100, 100});
        editor = dynamic_cast<BubbleTextEdit*>(widget->findChild<QTextEdit*>("bubbleTextEditor"));
        ASSERT_TRUE(editor);
        ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }));
    }

    // The field alone on a transparent image: only text and caret leave pixels.
    QImage render() {
        QImage image(editor->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        editor->viewport()->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    }
    static Box inked(const QImage& image, const QImage* without = nullptr) {
        Box b;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) < 128) continue;
                if (without && qAlpha(without->pixel(x, y)) >= 128) continue;
                b.left = std::min(b.left, x), b.top = std::min(b.top, y);
                b.right = std::max(b.right, x), b.bottom = std::max(b.bottom, y);
            }
        return b;
    }
    void moveCaret(QTextCursor::MoveOperation op) {
        auto c = editor->textCursor();
        c.movePosition(op);
        editor->setTextCursor(c);
    }
};

TEST_F(CaretFixture, CaretSpansTheCapitalsOnTheBaselineOfEveryLine) {
    const double cap = QFontMetricsF(editor->font()).capHeight();
    ASSERT_GT(cap, 8);
    // The capital H ends where the caps end and stands on the baseline: its ink is the reference.
    QTest::keyClicks(editor, "H");
    for (int line = 0; line < 2; ++line) {
        SCOPED_TRACE(line == 0 ? "first line" : "second line");
        if (line == 1) QTest::keyClicks(editor, "\rH");
        moveCaret(QTextCursor::End);
        ASSERT_TRUE(editor->caretShown());
        const QImage atEnd = render();
        moveCaret(QTextCursor::StartOfLine);
        ASSERT_TRUE(editor->caretShown());
        const QImage atStart = render();
        const Box caret = inked(atEnd, &atStart);
        ASSERT_FALSE(caret.empty());
        // The H of this line: what both pictures share below the lines before it.
        Box h;
        for (int y = 0; y < atEnd.height(); ++y)
            for (int x = 0; x < atEnd.width(); ++x)
                if (qAlpha(atEnd.pixel(x, y)) >= 128 && qAlpha(atStart.pixel(x, y)) >= 128 && y >= caret.top - 4 &&
                    y <= caret.bottom + 4) {
                    h.left = std::min(h.left, x), h.top = std::min(h.top, y);
                    h.right = std::max(h.right, x), h.bottom = std::max(h.bottom, y);
                }
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(caret.width(), 2);
        EXPECT_NEAR(caret.height(), cap, 1.01);
        EXPECT_NEAR(caret.bottom, h.bottom, 1) << "the caret stands on the baseline";
        EXPECT_NEAR(caret.top, h.top, 1) << "the caret ends with the capitals";
        EXPECT_GE(caret.left, h.right) << "the caret follows the letter";
        const QRectF r = editor->caretRect();
        EXPECT_EQ(r.top(), std::floor(r.top())) << "on whole pixels";
        EXPECT_EQ(r.height(), std::ceil(r.height()));
    }
}

TEST_F(CaretFixture, CaretBlinksAndTypingShowsItAgain) {
    QTest::keyClicks(editor, "H");
    ASSERT_TRUE(editor->caretShown());
    const QImage on = render();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->caretShown(); }, 3000)) << "the caret blinks off";
    const QImage off = render();
    EXPECT_FALSE(inked(on, &off).empty()) << "the caret's pixels are gone while it is off";
    EXPECT_TRUE(inked(off, &on).empty()) << "nothing else changes";
    QTest::keyClicks(editor, "i");
    EXPECT_TRUE(editor->caretShown()) << "typing shows the caret at once";
}

TEST_F(CaretFixture, CaretFollowsTheMagnification) {
    widget->setMagnification(2);
    QTest::keyClicks(editor, "H");
    const QImage atEnd = render();
    moveCaret(QTextCursor::Start);
    const QImage atStart = render();
    const Box caret = inked(atEnd, &atStart);
    ASSERT_FALSE(caret.empty());
    EXPECT_EQ(caret.width(), 4);
    EXPECT_NEAR(caret.height(), QFontMetricsF(editor->font()).capHeight(), 1.01);
}

TEST_F(CaretFixture, NoCaretWithoutFocus) {
    QTest::keyClicks(editor, "H");
    widget->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !editor->hasFocus(); }));
    EXPECT_FALSE(editor->caretShown());
}

} // namespace
