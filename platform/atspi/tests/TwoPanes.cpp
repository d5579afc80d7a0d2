// A window with two scrolling panes side by side, for accessibility and picking tests. Each pane
// shows one flat colour over content three times its height (left red, right blue); the right pane
// starts scrolled to the bottom. Once shown it prints "panes" and the two panes' global frames.
// With --password a password field follows them, holding the keyboard focus. With --slow-scroll a
// change of the left pane's position holds the program for three seconds, so that a value written
// to its bar is answered late.
#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

namespace {
QScrollArea* pane(QColor colour) {
    auto* area = new QScrollArea;
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, colour);
    content->setPalette(palette);
    content->setMinimumSize(300, 1500);
    area->setWidget(content);
    area->setWidgetResizable(true);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}
} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QSplitter splitter;
    splitter.setWindowTitle("Two panes");
    QScrollArea* left = pane(QColor(200, 40, 40));
    QScrollArea* right = pane(QColor(40, 40, 200));
    splitter.addWidget(left);
    splitter.addWidget(right);
    QLineEdit* password = nullptr;
    if (argc > 1 && std::strcmp(argv[1], "--password") == 0) {
        password = new QLineEdit;
        password->setEchoMode(QLineEdit::Password);
        splitter.addWidget(password);
    }
    if (argc > 1 && std::strcmp(argv[1], "--slow-scroll") == 0)
        QObject::connect(left->verticalScrollBar(), &QScrollBar::valueChanged, [] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    splitter.resize(820, 500);
    splitter.move(60, 60);
    splitter.show();
    if (password) password->setFocus();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!splitter.windowHandle() || !splitter.windowHandle()->isExposed()) return;
        poll.stop();
        right->verticalScrollBar()->setValue(right->verticalScrollBar()->maximum());
        auto frame = [](QWidget* w) {
            const QPoint g = w->mapToGlobal(QPoint(0, 0));
            std::printf(" %d %d %d %d", g.x(), g.y(), w->width(), w->height());
        };
        std::printf("panes");
        frame(left);
        frame(right);
        std::printf("\n");
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}
