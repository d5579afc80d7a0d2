#include "quillora/editorcontrols/ScreenColorSampler.h"
#include "quillora/editorcontrols/ColorWell.h"

#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace quillora::editorcontrols {

namespace {

// A still picture of one screen over that screen. The colour comes from the picture, so the picker
// never reads its own drawing.
class ScreenColorPicker final : public QWidget {
public:
    ScreenColorPicker(QScreen& screen, QImage shot, std::function<void(std::optional<editor::Color>)> completion)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint),
          shot_(std::move(shot)), completion_(std::move(completion)) {
        setObjectName(QStringLiteral("quillora.colour.picker"));
        setWindowTitle(QStringLiteral("Pick a colour"));
        setCursor(Qt::CrossCursor);
        setGeometry(screen.geometry());
    }
    // Gone without a pick (the app quitting): the completion still hears of it, once.
    ~ScreenColorPicker() override {
        if (completion_) QTimer::singleShot(0, qApp, [completion = std::move(completion_)] { completion(std::nullopt); });
    }

    void start() {
        show();
        raise();
        activateWindow();
        grabKeyboard();
        grabMouse(Qt::CrossCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(rect(), shot_);
    }
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return finish(std::nullopt);
        const double scale = width() > 0 ? double(shot_.width()) / width() : 1.0;
        const QPoint at(int(e->position().x() * scale), int(e->position().y() * scale));
        if (!shot_.rect().contains(at)) return finish(std::nullopt);
        finish(toEditorColor(shot_.pixelColor(at)));
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) finish(std::nullopt);
    }

private:
    // The picker goes first; the completion runs once, after this event.
    void finish(std::optional<editor::Color> colour) {
        if (!completion_) return;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        releaseKeyboard();
        releaseMouse();
        hide();
        QTimer::singleShot(0, qApp, [completion = std::move(completion), colour] { completion(colour); });
        deleteLater();
    }

    QImage shot_;
    std::function<void(std::optional<editor::Color>)> completion_;
};

} // namespace

void pickScreenColor(std::function<void(std::optional<editor::Color>)> completion) {
    // One picker at a time: a second request while one is up is a cancel.
    static QPointer<ScreenColorPicker> open;
    if (open) {
        QTimer::singleShot(0, qApp, [completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    QImage shot = screen ? screen->grabWindow(0).toImage() : QImage();
    if (!screen || shot.isNull()) {
        QTimer::singleShot(0, qApp, [completion = std::move(completion)] { completion(std::nullopt); });
        return;
    }
    auto* picker = new ScreenColorPicker(*screen, std::move(shot), std::move(completion));
    open = picker;
    picker->start();
}

} // namespace quillora::editorcontrols
