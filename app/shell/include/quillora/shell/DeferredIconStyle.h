#pragma once
// The application's style with its standard icons read when they are first drawn. Qt reads them
// from its own PNG files, and reading any PNG through Qt first loads every image-format plugin
// (with libtiff, libwebp, libmng, Qt Svg and their kin, over a megabyte); the menu bar asks for its
// overflow button's icon when it is made at launch, although that button is rarely shown.
#include <QProxyStyle>

namespace quillora::shell {

class DeferredIconStyle final : public QProxyStyle {
public:
    // Over the platform's default style.
    DeferredIconStyle();
    QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                       const QWidget* widget = nullptr) const override;
};

} // namespace quillora::shell
