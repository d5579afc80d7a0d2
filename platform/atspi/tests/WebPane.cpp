// A window whose content reports itself as a web document, with a pane of push buttons at its
// left, for the pane search. Buttons: "outside" at the top right, out of the pane; in the pane
// "still" (takes no focus) above "first", then "second" lower down. Once shown it prints "ready",
// the page's and the pane's global frames; then "focus NAME" each time the window's focused widget
// changes (polled, so it is told also while the window is not the active one).
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <cstdio>

namespace {

class PageAccessible : public QAccessibleWidget {
public:
    explicit PageAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::WebDocument) {}
};

QAccessibleInterface* makeAccessible(const QString& key, QObject* object) {
    if (key == QLatin1String("QWidget") && object && object->objectName() == QLatin1String("page"))
        return new PageAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

QPushButton* button(QWidget* parent, const char* name, int x, int y, bool focusable = true) {
    auto* b = new QPushButton(QString::fromLatin1(name), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(x, y, 160, 40);
    if (!focusable) b->setFocusPolicy(Qt::NoFocus);
    return b;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // After the application's own: the factory installed last is asked first.
    QAccessible::installFactory(makeAccessible);
    QWidget window;
    window.setWindowTitle("Web pane");
    window.resize(700, 500);
    window.move(40, 40);
    // Named before it joins the window: the accessible made for it on joining is kept.
    auto* page = new QWidget;
    page->setObjectName("page");
    page->setParent(&window);
    page->setFocusPolicy(Qt::StrongFocus);
    page->setGeometry(0, 0, 700, 500);
    auto* pane = new QWidget(page);
    pane->setObjectName("pane");
    pane->setGeometry(0, 60, 200, 400);
    button(page, "outside", 400, 10);
    button(pane, "still", 20, 20, false);
    button(pane, "first", 20, 100);
    button(pane, "second", 20, 260);
    window.show();
    QTimer poll;
    QString told;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.windowHandle() || !window.windowHandle()->isExposed()) return;
        if (told.isNull()) {
            auto frame = [](QWidget* w) {
                const QPoint g = w->mapToGlobal(QPoint(0, 0));
                std::printf(" %d %d %d %d", g.x(), g.y(), w->width(), w->height());
            };
            std::printf("ready");
            frame(page);
            frame(pane);
            std::printf("\n");
            told = QStringLiteral("");
        }
        QWidget* focused = window.focusWidget();
        const QString name = focused ? focused->objectName() : QString();
        if (name != told) {
            told = name;
            std::printf("focus %s\n", qPrintable(name));
        }
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}
