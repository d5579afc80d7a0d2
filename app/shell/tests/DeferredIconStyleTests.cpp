// The application's style hands out its standard icons unread: they are read (and Qt's image
// plugins loaded) when first drawn, and then look exactly as the platform style's own.
#include "QtTestApp.h"
#include "quillora/shell/DeferredIconStyle.h"

#include <QImage>
#include <QMenuBar>
#include <QPixmap>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace quillora::shell {
namespace {

bool imagePluginsLoaded() {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/imageformats/") != std::string::npos;
}

TEST(DeferredIconStyle, AMenuBarReadsNoImageUntilItsIconIsDrawnAndThenItLooksAsBefore) {
    testing::qtApp();
    ASSERT_FALSE(imagePluginsLoaded()) << "something before the test read an image";
    auto* style = new DeferredIconStyle;
    QApplication::setStyle(style);
    {
        QMenuBar bar;
        bar.addMenu(QStringLiteral("File"));
        const QIcon icon = style->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, &bar);
        EXPECT_FALSE(icon.isNull());
        EXPECT_FALSE(imagePluginsLoaded()) << "the menu bar's icons were read when it was made";
    }
    for (const auto which : {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton,
                             QStyle::SP_MessageBoxWarning, QStyle::SP_DialogOkButton, QStyle::SP_ArrowBack}) {
        const QIcon deferred = style->standardIcon(which);
        const QIcon direct = style->baseStyle()->standardIcon(which);
        EXPECT_EQ(deferred.availableSizes(), direct.availableSizes()) << which;
        for (const int side : {16, 32}) {
            EXPECT_EQ(deferred.actualSize(QSize(side, side)), direct.actualSize(QSize(side, side))) << which;
            EXPECT_EQ(deferred.pixmap(side).toImage(), direct.pixmap(side).toImage()) << which << " at " << side;
            const QPixmap dense = deferred.pixmap(QSize(side, side), 2.0);
            const QPixmap denseDirect = direct.pixmap(QSize(side, side), 2.0);
            EXPECT_EQ(dense.toImage(), denseDirect.toImage()) << which << " at " << side << " on a double-density screen";
            EXPECT_EQ(dense.devicePixelRatio(), denseDirect.devicePixelRatio()) << which;
        }
    }
    QApplication::setStyle(QStringLiteral("Fusion"));
}

} // namespace
} // namespace quillora::shell
