#include "QtTestSupport.h"
#include "quillora/editorcontrols/ZoomControl.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::ZoomAction;

namespace {

struct Recorder {
    std::vector<ZoomAction> actions;
    ZoomBinding::Dispatch dispatch() {
        return [this](const ZoomAction& a) { actions.push_back(a); };
    }
};

ZoomAction to(double v) { return {ZoomAction::ToMagnification{v}}; }

TEST(ZoomBinding, quarterStepsClampedToTheLimits) {
    struct Row {
        double magnification, in, out;
    };
    const Row rows[] = {{1.0, 1.25, 0.75}, {1.1, 1.25, 1.0}, {0.3, 0.5, 0.25}, {0.25, 0.5, 0.25},
                        {4.9, 5.0, 4.75}, {5.0, 5.0, 4.75}, {0.333, 0.5, 0.25}};
    for (const auto& r : rows) {
        Recorder rec;
        ZoomBinding b(rec.dispatch());
        b.setMagnification(r.magnification);
        b.zoomIn();
        b.zoomOut();
        ASSERT_EQ(rec.actions.size(), 2u);
        EXPECT_EQ(rec.actions[0], to(r.in)) << r.magnification;
        EXPECT_EQ(rec.actions[1], to(r.out)) << r.magnification;
    }
}

TEST(ZoomBinding, percentsFitAndCrossedLimits) {
    Recorder rec;
    ZoomBinding b(rec.dispatch());
    b.zoomToPercent(100); // dispatched even when equal to the current magnification
    b.zoomToPercent(1000);
    b.zoomToPercent(10);
    b.action(ZoomControlBinding::Action::fit);
    b.setMinMagnification(3);
    b.setMaxMagnification(2);
    b.zoomToPercent(250); // the minimum wins when the limits cross
    EXPECT_EQ(rec.actions, (std::vector<ZoomAction>{to(1), to(5), to(0.25), {ZoomAction::Fit{}}, to(3)}));
}

TEST(ZoomBinding, equalWritesNotifyNobodyAndPercentTextRounds) {
    qttest::ensureApp();
    ZoomBinding b({});
    QSignalSpy spy(&b, &ZoomBinding::changed);
    b.setMagnification(1.25);
    b.setMagnification(1.25);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(b.percentText(), QStringLiteral("125%"));
    b.setMagnification(0.333);
    EXPECT_EQ(b.percentText(), QStringLiteral("33%"));
    b.setMagnification(0.125); // 12.5 rounds away from zero
    EXPECT_EQ(b.percentText(), QStringLiteral("13%"));
}

TEST(ZoomShortcut, keyMap) {
    using K = ZoomKeyCommand;
    const auto none = Qt::KeyboardModifiers();
    struct Row {
        const char* name;
        ZoomKeyPress press;
        std::optional<ZoomShortcut> expected;
    };
    const Row rows[] = {
        {"ctrl 0", {Qt::Key_0, Qt::ControlModifier, 19, QStringLiteral("0")}, ZoomShortcut::command(K::actualSize)},
        {"shift 0 (a parenthesis on the layout)", {Qt::Key_ParenRight, Qt::ShiftModifier, 19, QStringLiteral(")")}, ZoomShortcut::command(K::actualSize)},
        {"ctrl 0 on the keypad", {Qt::Key_0, Qt::ControlModifier | Qt::KeypadModifier, 90, QStringLiteral("0")}, ZoomShortcut::command(K::actualSize)},
        {"ctrl 1", {Qt::Key_1, Qt::ControlModifier, 10, QStringLiteral("1")}, ZoomShortcut::command(K::fit)},
        {"shift 1", {Qt::Key_Exclam, Qt::ShiftModifier, 10, QStringLiteral("!")}, ZoomShortcut::command(K::fit)},
        {"ctrl shift 1", {Qt::Key_Exclam, Qt::ControlModifier | Qt::ShiftModifier, 10, QStringLiteral("!")}, std::nullopt},
        {"1 alone", {Qt::Key_1, none, 10, QStringLiteral("1")}, ZoomShortcut::slotDigit(1)},
        {"6 alone", {Qt::Key_6, none, 15, QStringLiteral("6")}, ZoomShortcut::slotDigit(6)},
        {"keypad 3", {Qt::Key_3, Qt::KeypadModifier, 89, QStringLiteral("3")}, ZoomShortcut::slotDigit(3)},
        {"0 alone", {Qt::Key_0, none, 19, QStringLiteral("0")}, std::nullopt},
        {"7 alone", {Qt::Key_7, none, 16, QStringLiteral("7")}, std::nullopt},
        {"digit without scan code", {Qt::Key_2, none, 0, QStringLiteral("2")}, ZoomShortcut::slotDigit(2)},
        {"ctrl =", {Qt::Key_Equal, Qt::ControlModifier, 21, QStringLiteral("=")}, ZoomShortcut::command(K::zoomIn)},
        {"ctrl shift = gives +", {Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, 21, QStringLiteral("+")}, ZoomShortcut::command(K::zoomIn)},
        {"ctrl alt =", {Qt::Key_Equal, Qt::ControlModifier | Qt::AltModifier, 21, QStringLiteral("=")}, std::nullopt},
        {"ctrl meta -", {Qt::Key_Minus, Qt::ControlModifier | Qt::MetaModifier, 20, QStringLiteral("-")}, std::nullopt},
        {"ctrl -", {Qt::Key_Minus, Qt::ControlModifier, 20, QStringLiteral("-")}, ZoomShortcut::command(K::zoomOut)},
        {"= alone", {Qt::Key_Equal, none, 21, QStringLiteral("=")}, std::nullopt},
        {"no characters", {Qt::Key_F1, Qt::ControlModifier, 67, std::nullopt}, std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(zoomShortcutAction(r.press), r.expected) << r.name;
}

TEST(ZoomShortcut, performsOnTheBinding) {
    Recorder rec;
    ZoomBinding b(rec.dispatch());
    performZoomShortcut(ZoomShortcut::command(ZoomKeyCommand::actualSize), &b);
    performZoomShortcut(ZoomShortcut::command(ZoomKeyCommand::fit), &b);
    performZoomShortcut(ZoomShortcut::slotDigit(2), &b);
    performZoomShortcut(ZoomShortcut::command(ZoomKeyCommand::zoomIn), nullptr);
    EXPECT_EQ(rec.actions, (std::vector<ZoomAction>{to(1), {ZoomAction::Fit{}}}));
}

TEST(ZoomControlPopover, typedPercentages) {
    qttest::ensureApp();
    struct Row {
        const char* text;
        std::optional<double> zoomsTo;
    };
    const Row rows[] = {{"150", 1.5}, {"150%", 1.5}, {"150.0", 1.5}, {"  150 %  ", 1.5}, {"abc", std::nullopt},
                        {"", std::nullopt}, {"%", std::nullopt}, {"1000", std::nullopt}};
    for (const auto& r : rows) {
        Recorder rec;
        ZoomBinding b(rec.dispatch());
        int dismissed = 0;
        ZoomControlPopover popover(&b, [&] { ++dismissed; });
        popover.prepareToOpen();
        EXPECT_EQ(popover.field()->text(), QStringLiteral("100%"));
        popover.field()->setText(QString::fromUtf8(r.text));
        popover.submit();
        if (r.zoomsTo) {
            EXPECT_EQ(rec.actions, std::vector<ZoomAction>{to(*r.zoomsTo)}) << r.text;
            EXPECT_EQ(dismissed, 1) << r.text;
        } else {
            EXPECT_TRUE(rec.actions.empty()) << r.text;
            EXPECT_EQ(dismissed, 0) << r.text;
            EXPECT_EQ(popover.field()->text(), QStringLiteral("100%")) << r.text;
        }
    }
}

TEST(ZoomControlPopover, rowsRunTheirCommandAndDismiss) {
    qttest::ensureApp();
    Recorder rec;
    ZoomBinding b(rec.dispatch());
    int dismissed = 0;
    ZoomControlPopover popover(&b, [&] { ++dismissed; });
    const auto rows = popover.rows();
    ASSERT_EQ(rows.size(), 6);
    QStringList labels;
    for (auto* row : rows) {
        labels << row->text();
        row->click();
    }
    EXPECT_EQ(labels, (QStringList{"Zoom in", "Zoom out", "Zoom to fit", "Zoom to 50%", "Zoom to 100%", "Zoom to 200%"}));
    EXPECT_EQ(rec.actions, (std::vector<ZoomAction>{to(1.25), to(0.75), {ZoomAction::Fit{}}, to(0.5), to(1), to(2)}));
    EXPECT_EQ(dismissed, 6);
}

// A row whose target is the zoom already shown stays enabled and still dispatches (a step at a
// limit, the percentage shown already, a fit where the view is fitted): the window decides.
TEST(ZoomControlPopover, rowsThatWouldChangeNothingStayEnabledAndStillDispatch) {
    qttest::ensureApp();
    struct Case {
        const char* name;
        double magnification;
        bool fitted;
        std::vector<ZoomAction> dispatched; // in, out, fit, 50 %, 100 %, 200 %
    };
    const ZoomAction fit{ZoomAction::Fit{}};
    const Case cases[] = {
        {"at 100 %, not fitted", 1.0, false, {to(1.25), to(0.75), fit, to(0.5), to(1), to(2)}},
        {"at the top limit, fitted", 5.0, true, {to(5), to(4.75), fit, to(0.5), to(1), to(2)}},
        {"at the bottom limit", 0.25, false, {to(0.5), to(0.25), fit, to(0.5), to(1), to(2)}},
        {"at 50 %", 0.5, false, {to(0.75), to(0.25), fit, to(0.5), to(1), to(2)}},
        {"at 200 %", 2.0, false, {to(2.25), to(1.75), fit, to(0.5), to(1), to(2)}},
    };
    for (const auto& c : cases) {
        Recorder rec;
        ZoomBinding b(rec.dispatch());
        b.setMagnification(c.magnification);
        b.setFitWouldMove([&] { return !c.fitted; });
        int dismissed = 0;
        ZoomControlPopover popover(&b, [&] { ++dismissed; });
        popover.prepareToOpen();
        for (auto* row : popover.rows()) {
            EXPECT_TRUE(row->isEnabled()) << c.name << ": " << row->text().toStdString();
            row->click();
        }
        EXPECT_EQ(rec.actions, c.dispatched) << c.name;
        EXPECT_EQ(dismissed, 6) << c.name;
    }
}

TEST(ZoomControlPill, toolbarItemShowsThePercentage) {
    qttest::ensureApp();
    ZoomBinding b({});
    b.setMagnification(1.25);
    std::unique_ptr<ZoomControlPill> pill(ZoomControlPill::makeToolbarItem(QStringLiteral("zoom"), &b));
    EXPECT_EQ(pill->objectName(), QStringLiteral("zoom"));
    EXPECT_EQ(pill->toolTip(), QStringLiteral("Zoom level"));
    EXPECT_EQ(pill->minimumWidth(), 70);
    EXPECT_EQ(pill->maximumWidth(), 120);
    EXPECT_EQ(pill->height(), 28);
    EXPECT_EQ(pill->accessibleDescription(), QStringLiteral("125 percent"));
    pill->resize(90, 28);
    QImage image = qttest::render(*pill);
    // White digits in the text frame, nothing drawn right of the chevron.
    EXPECT_GT(qttest::countNear(image, QRect(10, 6, 36, 16), Qt::white, 60), 10);
    EXPECT_EQ(qttest::countNear(image, QRect(70, 0, 20, 28), Qt::white, 60), 0);
}

} // namespace
