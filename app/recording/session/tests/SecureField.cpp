// A window with a password field over a white page, for the password-blackout tests. Once shown
// it prints "field=X,Y,W,H" (the field's global frame in pixels) and "window=ID", then
// "length=N" at every change of the field, and "key=NAME" for every key press the window gets. With --browser it poses as a web browser instead: an
// address bar holding a page address and a focused search field holding "kittens".
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <string>

namespace {
// Every key press that reaches this program, told by name with its modifiers ("key=Ctrl+P"), so a
// test sees which keys the application in front was given.
class KeyReport final : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
            auto* key = static_cast<QKeyEvent*>(event);
            // The same press offered to the widget's parents is told once.
            if (key == last_ && key->timestamp() == lastTime_) return false;
            last_ = key;
            lastTime_ = key->timestamp();
            const QString name = QKeySequence(key->keyCombination()).toString(QKeySequence::PortableText);
            std::printf("key=%s\n", name.toUtf8().constData());
            std::fflush(stdout);
        }
        return false;
    }

private:
    const QKeyEvent* last_ = nullptr;
    unsigned long lastTime_ = 0;
};
} // namespace

int main(int argc, char** argv) {
    const bool browser = argc > 1 && std::string(argv[1]) == "--browser";
    QApplication app(argc, argv);
    KeyReport keys;
    app.installEventFilter(&keys);
    // The window class names the application ("Chromium-page").
    if (browser) QApplication::setApplicationName("chromium-page");
    QWidget window;
    window.setWindowTitle("Secure field");
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::white);
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::Text, Qt::black);
    window.setPalette(palette);
    auto* layout = new QVBoxLayout(&window);
    if (browser) {
        auto* address = new QLineEdit("https://example.org/docs");
        address->setAccessibleName("Address and search bar");
        layout->addWidget(address);
        window.setWindowTitle("Example page");
    }
    auto* field = new QLineEdit;
    if (browser) {
        field->setText("kittens");
        field->setAccessibleName("Search");
    } else {
        field->setEchoMode(QLineEdit::Password);
        field->setAccessibleName("Password");
    }
    QFont font = field->font();
    font.setPixelSize(28);
    field->setFont(font);
    field->setMinimumHeight(48);
    layout->addStretch(1);
    layout->addWidget(field);
    layout->addStretch(1);
    window.resize(420, 240);
    window.move(200, 200);
    window.show();
    field->setFocus();
    // Every change of the field is told (its length only), so a test sees keys that reached it.
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("length=%lld\n", static_cast<long long>(text.size()));
        std::fflush(stdout);
    });
    QTimer::singleShot(500, [&] {
        const QPoint at = field->mapToGlobal(QPoint(0, 0));
        const double s = field->devicePixelRatioF();
        std::printf("field=%d,%d,%d,%d\nwindow=%llu\n", int(at.x() * s), int(at.y() * s), int(field->width() * s),
                    int(field->height() * s), static_cast<unsigned long long>(window.winId()));
        std::fflush(stdout);
    });
    return app.exec();
}
