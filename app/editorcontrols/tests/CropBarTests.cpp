#include "QtTestSupport.h"
#include "quillora/editorcontrols/CropBar.h"

#include <gtest/gtest.h>

using namespace quillora::editorcontrols;
using quillora::editor::CropAspect;

namespace {

struct Calls {
    QStringList log;
    CropBarCallbacks callbacks(CropBarState& state) {
        return CropBarCallbacks{[this, &state] {
                                    log << "shapeMenu";
                                    state.setShowingAspectPicker(true);
                                },
                                [this, &state](CropAspect a) {
                                    log << QStringLiteral("select %1 picker %2").arg(int(a)).arg(state.showingAspectPicker());
                                },
                                [this] { log << "cancel"; }, [this] { log << "apply"; }, [this] { log << "reset"; }};
    }
};

QStringList ids(const CropBarView& bar) {
    QStringList out;
    for (auto* child : bar.findChildren<StyledButton*>()) out << child->objectName();
    std::sort(out.begin(), out.end(), [&](const QString& a, const QString& b) {
        return bar.button(a)->x() < bar.button(b)->x();
    });
    return out;
}

TEST(CropBar, controlsInOrderWithResetOnlyWhenACropIsApplied) {
    qttest::ensureApp();
    CropBarState state;
    Calls calls;
    CropBarView bar(&state, calls.callbacks(state));
    state.setPixelSize({1920, 1080});
    EXPECT_EQ(ids(bar), (QStringList{"crop.aspect", "crop.cancel", "crop.apply"}));
    EXPECT_EQ(bar.pixelSizeText(), QStringLiteral("1920 \u00D7 1080"));
    EXPECT_EQ(bar.accessibleDescription(), QStringLiteral("1920 by 1080 pixels"));
    const int narrow = bar.width();
    state.setCanReset(true);
    EXPECT_EQ(ids(bar), (QStringList{"crop.aspect", "crop.reset", "crop.cancel", "crop.apply"}));
    EXPECT_GT(bar.width(), narrow);
    EXPECT_EQ(bar.button("crop.apply")->toolTip(), QStringLiteral("Crop (Return)"));
    EXPECT_EQ(bar.button("crop.cancel")->toolTip(), QStringLiteral("Cancel (Esc)"));
    EXPECT_TRUE(bar.button("crop.apply")->selectedLook());
    for (const char* id : {"crop.reset", "crop.cancel", "crop.apply"}) bar.button(id)->click();
    EXPECT_EQ(calls.log, (QStringList{"reset", "cancel", "apply"}));
    state.setPixelSize({0, 0});
    EXPECT_EQ(bar.pixelSizeText(), QStringLiteral("0 \u00D7 0"));
}

TEST(CropBar, longerShapeLabelWidensTheBar) {
    qttest::ensureApp();
    CropBarState state;
    Calls calls;
    CropBarView bar(&state, calls.callbacks(state));
    const int freeWidth = bar.width();
    state.setAspect(CropAspect::original);
    EXPECT_GT(bar.width(), freeWidth);
    EXPECT_EQ(bar.button("crop.aspect")->accessibleDescription(), QStringLiteral("Same as Image"));
}

TEST(CropBar, shapeListClosesBeforeTheSelection) {
    qttest::ensureApp();
    CropBarState state;
    Calls calls;
    CropBarView bar(&state, calls.callbacks(state));
    state.setAspect(CropAspect::fourThree);
    bar.button("crop.aspect")->click();
    ASSERT_TRUE(bar.picker());
    const auto rows = bar.picker()->rows();
    ASSERT_EQ(rows.size(), 7);
    QStringList labels, selected;
    for (auto* row : rows) {
        labels << row->accessibleName();
        if (row->isRowSelected()) selected << row->accessibleName();
        EXPECT_EQ(row->labelX(), rows.front()->labelX());
    }
    EXPECT_EQ(labels, (QStringList{"Free", "Same as Image", "1:1", "4:3", "3:2", "16:9", "9:16"}));
    EXPECT_EQ(selected, QStringList{"4:3"});
    EXPECT_EQ(rows[3]->objectName(), QStringLiteral("crop.aspect.fourThree"));
    rows[3]->click(); // the selected row still reports its shape
    EXPECT_EQ(calls.log, (QStringList{"shapeMenu", QStringLiteral("select %1 picker 0").arg(int(CropAspect::fourThree))}));
    EXPECT_FALSE(state.showingAspectPicker());
}

TEST(CropBar, offscreenPictureHasChromeAndAccentCropButton) {
    qttest::ensureApp();
    CropBarState state;
    Calls calls;
    CropBarView bar(&state, calls.callbacks(state));
    state.setPixelSize({640, 480});
    QImage image = qttest::render(bar);
    const QRect apply = bar.button("crop.apply")->geometry();
    // The accent fill inside the Crop button, the material inside the Cancel button.
    EXPECT_GT(qttest::countNear(image, apply.adjusted(4, 6, -4, -6), accentColor()), apply.width() * apply.height() / 3);
    const QRect cancel = bar.button("crop.cancel")->geometry();
    EXPECT_GT(qttest::countNear(image, cancel.adjusted(2, 2, -2, -2), QColor(44, 44, 48), 8), 100);
    // White check mark on the accent.
    EXPECT_GT(qttest::countNear(image, apply.adjusted(12, 12, -12, -12), Qt::white, 40), 4);
    // Transparent outside the bar's rounded rectangle apart from the shadow.
    EXPECT_LT(image.pixelColor(0, 0).alpha(), 40);
}

TEST(CropLockBadge, clickInsideTheCircleUnlocks) {
    qttest::ensureApp();
    int unlocks = 0;
    CropLockBadge badge([&] { ++unlocks; });
    EXPECT_EQ(badge.sizeHint(), QSize(44, 44));
    badge.click();
    EXPECT_EQ(unlocks, 1);
    QImage image = qttest::render(badge);
    EXPECT_GT(qttest::countNear(image, QRect(13, 13, 18, 18), accentColor()), 20);
}

TEST(CropBarContainer, keepsItsContentOnItsBounds) {
    qttest::ensureApp();
    CropBarState state;
    Calls calls;
    auto* bar = new CropBarView(&state, calls.callbacks(state));
    CropBarContainer container(bar);
    const QSize fit = container.fittingSize();
    EXPECT_EQ(fit, bar->size());
    container.setFrame(QRect(QPoint(5, 5), fit + QSize(30, 10)));
    EXPECT_EQ(bar->geometry(), container.rect());
    EXPECT_EQ(container.cursor().shape(), Qt::ArrowCursor);
}

} // namespace
