#include "quillora/settings/AcknowledgementsWindow.h"

#include "quillora/settings/SettingsView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace quillora::settings {

namespace {
QPointer<QWidget>& window() {
    static QPointer<QWidget> w;
    return w;
}
} // namespace

QString acknowledgementsPath() {
    for (const QString& folder : resourceFolders()) {
        const QString candidate = QDir(folder).filePath(QStringLiteral("Acknowledgements.txt"));
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return QStringLiteral(":/quillora/Acknowledgements.txt");
}

QWidget* acknowledgementsWindow() { return window(); }

QWidget* showAcknowledgementsWindow(const QString& path) {
    if (QWidget* w = window()) {
        w->show();
        w->raise();
        w->activateWindow();
        return w;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInvalidToNull);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return nullptr;
    const QString text = utf8.decode(bytes);
    if (utf8.hasError()) return nullptr;

    auto* w = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
    w->setObjectName(QStringLiteral("Acknowledgements"));
    w->setWindowTitle(QStringLiteral("Acknowledgements"));
    w->setAttribute(Qt::WA_DeleteOnClose, false); // closing only hides it
    w->setMinimumSize(420, 320);
    w->resize(620, 640);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new QPlainTextEdit(w);
    view->setReadOnly(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
    view->setFont(mono);
    view->document()->setDocumentMargin(16);
    view->setPlainText(text);
    column->addWidget(view);
    // Escape puts the window away as its close button does, as a reading window of this desktop does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), w);
    QObject::connect(escape, &QShortcut::activated, w, &QWidget::close);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        w->move(screen->availableGeometry().center() - QPoint(w->width() / 2, w->height() / 2));
    window() = w;
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

} // namespace quillora::settings
