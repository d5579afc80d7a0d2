// A window with one QScrollArea over a generated page, for the scrolling capture's tests. The page
// is 1000 x HEIGHT pixels (15000 unless given) of varied, never-repeating rows; the program writes
// it as PNG to the path given, shows it at the top, and prints "fixture" with the viewport's
// global frame once it is on screen.
//   scroll_fixture OUT.png [--height H] [--width W] [--no-accessibility] [--start Y]
// --no-accessibility: the program never joins the accessibility bus.
// --start Y: once on screen (after the "fixture" line), the page is scrolled to row Y.
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>

namespace {

QImage makePage(int width, int height) {
    QImage page(width, height, QImage::Format_RGB32);
    // Rows of blocks whose colours come from a hash of (block row, block column): no two windows
    // of the page look alike, so every shift is unambiguous.
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(page.scanLine(y));
        const unsigned band = static_cast<unsigned>(y / 7);
        for (int x = 0; x < width; ++x) {
            unsigned h = band * 2654435761u ^ static_cast<unsigned>(x / 13) * 40503u;
            h ^= h >> 15;
            h *= 2246822519u;
            h ^= h >> 13;
            // A plain right margin, as pages have; rules run across it.
            const bool rule = (y % 97) == 0 || (x % 211) == 0;
            const bool margin = x >= width - 40;
            line[x] = rule     ? qRgb(20, 20, 20)
                      : margin ? qRgb(245, 245, 245)
                               : qRgb(80 + (h & 0x7f), 80 + ((h >> 8) & 0x7f), 80 + ((h >> 16) & 0x7f));
        }
    }
    return page;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scroll_fixture OUT.png [--height H] [--width W] [--no-accessibility]\n");
        return 2;
    }
    int height = 15000, width = 1000;
    bool accessible = true;
    int start = 0;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--height") && i + 1 < argc) height = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--width") && i + 1 < argc) width = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-accessibility")) accessible = false;
        else if (!std::strcmp(argv[i], "--start") && i + 1 < argc) start = std::atoi(argv[++i]);
    }
    if (!accessible) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("AT_SPI_BUS_ADDRESS");
        qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    }
    QApplication app(argc, argv);
    const QImage page = makePage(width, height);
    if (!page.save(QString::fromLocal8Bit(argv[1]), "PNG")) return 1;

    QScrollArea area;
    area.setWindowTitle(QStringLiteral("Scroll fixture"));
    auto* label = new QLabel;
    label->setPixmap(QPixmap::fromImage(page));
    label->setFixedSize(page.size());
    label->setContentsMargins(0, 0, 0, 0);
    area.setWidget(label);
    area.setFrameShape(QFrame::NoFrame);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area.resize(width + area.verticalScrollBar()->sizeHint().width(), 900);
    area.move(40, 40);
    area.show();
    QTimer::singleShot(300, &area, [&] {
        const QPoint origin = area.viewport()->mapToGlobal(QPoint(0, 0));
        const QPoint bar = area.verticalScrollBar()->mapToGlobal(QPoint(0, 0));
        std::printf("fixture %d %d %d %d bar %d %d %d %d\n", origin.x(), origin.y(), area.viewport()->width(), area.viewport()->height(),
                    bar.x(), bar.y(), area.verticalScrollBar()->width(), area.verticalScrollBar()->height());
        std::fflush(stdout);
        if (start > 0) area.verticalScrollBar()->setValue(start);
    });
    QObject::connect(area.verticalScrollBar(), &QScrollBar::valueChanged, [](int v) {
        std::printf("scrolled %d\n", v);
        std::fflush(stdout);
    });
    return app.exec();
}
