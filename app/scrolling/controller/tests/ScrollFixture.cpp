// A window with one QScrollArea over a generated page, for the scrolling capture's tests. The page
// is 1000 x HEIGHT pixels (15000 unless given) of varied, never-repeating rows; the program writes
// it as PNG to the path given, shows it at the top, and prints "fixture" with the viewport's
// global frame once it is on screen.
//   scroll_fixture OUT.png [--height H] [--width W] [--no-accessibility] [--start Y] [--sidebar area|list SIDE.png] [--video Y H]
// --no-accessibility: the program never joins the accessibility bus.
// --start Y: once on screen (after the "fixture" line), the page is scrolled to row Y.
// --sidebar: a pane of its own left of the page, scrolling by itself: a QScrollArea over a
//   generated picture ("area") or a QListWidget of numbered rows ("list"); its whole content, as
//   it draws itself, goes to SIDE.png, and the "fixture" line also gives "side X Y W H" (the
//   sidebar's viewport).
// --video Y H: a box on the page from row Y, H rows high and as wide as the page but its margin,
//   that draws a new picture every 40 ms by itself, as a playing video does; it scrolls with the
//   page.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

QImage makePage(int width, int height, unsigned seed = 0) {
    QImage page(width, height, QImage::Format_RGB32);
    // Rows of blocks whose colours come from a hash of (block row, block column): no two windows
    // of the page look alike, so every shift is unambiguous.
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(page.scanLine(y));
        const unsigned band = static_cast<unsigned>(y / 7) + seed;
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

constexpr int sidebarWidth = 240;
constexpr int sidebarRows = 140;

QListWidget* makeList() {
    auto* list = new QListWidget;
    // Rows of different people, so no column looks the same in every row.
    static const char* const names[] = {"Ada", "Bo", "Cyrus", "Dee", "Eli", "Fay", "Gus", "Hal", "Ivy", "Jo", "Kit"};
    for (int i = 0; i < sidebarRows; ++i)
        list->addItem(QStringLiteral("%1 %2 \u2014 message %3").arg(QLatin1String(names[i % 11])).arg(i + 1).arg((i * 7919) % 1000));
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Striped rows, as chat and mail lists draw them: the rows' change spans the pane's width.
    list->setAlternatingRowColors(true);
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Rows look the same under the pointer as away from it, focused or not.
    list->setFocusPolicy(Qt::NoFocus);
    list->viewport()->setAttribute(Qt::WA_Hover, false);
    list->setMouseTracking(false);
    return list;
}

// The list as it draws itself when tall enough to show every row: a copy sized to its content.
QImage wholeList(int viewportWidth) {
    std::unique_ptr<QListWidget> copy(makeList());
    copy->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    copy->setAttribute(Qt::WA_DontShowOnScreen);
    copy->show();
    int height = 0;
    for (int i = 0; i < copy->count(); ++i) height += copy->sizeHintForRow(i);
    copy->resize(viewportWidth, height);
    QApplication::processEvents();
    return copy->viewport()->grab().toImage();
}

// A box that plays: every 40 ms a new picture of coloured blocks, never the same twice in a row.
class PlayingBox final : public QWidget {
public:
    explicit PlayingBox(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        connect(&tick_, &QTimer::timeout, this, [this] {
            ++frame_;
            update();
        });
        tick_.start(40);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawImage(0, 0, makePage(width(), height(), 100000u + frame_ * 977u));
    }

private:
    QTimer tick_;
    unsigned frame_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scroll_fixture OUT.png [--height H] [--width W] [--no-accessibility]\n");
        return 2;
    }
    int height = 15000, width = 1000;
    bool accessible = true;
    int start = 0;
    int video = -1, videoHeight = 0;
    std::string sidebar, sidebarOut;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--height") && i + 1 < argc) height = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--width") && i + 1 < argc) width = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-accessibility")) accessible = false;
        else if (!std::strcmp(argv[i], "--start") && i + 1 < argc) start = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--video") && i + 2 < argc) {
            video = std::atoi(argv[++i]);
            videoHeight = std::atoi(argv[++i]);
        }
        else if (!std::strcmp(argv[i], "--sidebar") && i + 2 < argc) {
            sidebar = argv[++i];
            sidebarOut = argv[++i];
        }
    }
    if (!accessible) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("AT_SPI_BUS_ADDRESS");
        qunsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    }
    QApplication app(argc, argv);
    const QImage page = makePage(width, height);
    if (!page.save(QString::fromLocal8Bit(argv[1]), "PNG")) return 1;

    QWidget window;
    window.setWindowTitle(QStringLiteral("Scroll fixture"));
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QAbstractScrollArea* side = nullptr;
    if (sidebar == "area") {
        auto* pane = new QScrollArea;
        const QImage picture = makePage(sidebarWidth, 2400, 7777);
        auto* label = new QLabel;
        label->setPixmap(QPixmap::fromImage(picture));
        label->setFixedSize(picture.size());
        pane->setWidget(label);
        pane->setFrameShape(QFrame::NoFrame);
        pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        pane->setFixedWidth(sidebarWidth + pane->verticalScrollBar()->sizeHint().width());
        if (!picture.save(QString::fromStdString(sidebarOut), "PNG")) return 1;
        side = pane;
    } else if (sidebar == "list") {
        QListWidget* list = makeList();
        list->setFixedWidth(sidebarWidth + list->verticalScrollBar()->sizeHint().width());
        if (!wholeList(sidebarWidth).save(QString::fromStdString(sidebarOut), "PNG")) return 1;
        side = list;
    }
    if (side) row->addWidget(side);
    auto* areaOwned = new QScrollArea;
    QScrollArea& area = *areaOwned;
    row->addWidget(areaOwned);
    auto* label = new QLabel;
    label->setPixmap(QPixmap::fromImage(page));
    label->setFixedSize(page.size());
    label->setContentsMargins(0, 0, 0, 0);
    if (video >= 0) {
        auto* box = new PlayingBox(label);
        box->setGeometry(0, video, width - 40, videoHeight);
    }
    area.setWidget(label);
    area.setFrameShape(QFrame::NoFrame);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area.setFixedWidth(width + area.verticalScrollBar()->sizeHint().width());
    window.resize((side ? side->width() : 0) + area.width(), 900);
    window.move(40, 40);
    window.show();
    QTimer::singleShot(300, &area, [&] {
        const QPoint origin = area.viewport()->mapToGlobal(QPoint(0, 0));
        const QPoint bar = area.verticalScrollBar()->mapToGlobal(QPoint(0, 0));
        std::printf("fixture %d %d %d %d bar %d %d %d %d", origin.x(), origin.y(), area.viewport()->width(), area.viewport()->height(),
                    bar.x(), bar.y(), area.verticalScrollBar()->width(), area.verticalScrollBar()->height());
        if (side) {
            const QPoint s = side->viewport()->mapToGlobal(QPoint(0, 0));
            std::printf(" side %d %d %d %d", s.x(), s.y(), side->viewport()->width(), side->viewport()->height());
        }
        std::printf("\n");
        std::fflush(stdout);
        if (start > 0) area.verticalScrollBar()->setValue(start);
    });
    QObject::connect(area.verticalScrollBar(), &QScrollBar::valueChanged, [](int v) {
        std::printf("scrolled %d\n", v);
        std::fflush(stdout);
    });
    return app.exec();
}
