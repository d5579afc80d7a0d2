// A window that takes file drops as a file manager would, for drag tests: it offers to copy, asks
// the drag source for its "text/uri-list" at the drop and prints one line per dropped file with the
// file's inode ("dropped PATH inode=N", or "inode=-1" when it cannot be read). "shown" once mapped.
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <sys/stat.h>

namespace {

class DropTarget final : public QWidget {
public:
    DropTarget() {
        setWindowTitle("quillora-drop-target");
        setAcceptDrops(true);
        resize(320, 240);
    }

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (!event->mimeData()->hasUrls()) return event->ignore();
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void dropEvent(QDropEvent* event) override {
        const QList<QUrl> urls = event->mimeData()->urls();
        if (urls.isEmpty()) std::printf("dropped nothing\n");
        for (const QUrl& url : urls) {
            const QByteArray path = url.toLocalFile().toLocal8Bit();
            struct stat st {};
            const long long inode = ::stat(path.constData(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1;
            std::printf("dropped %s inode=%lld\n", path.constData(), inode);
        }
        std::fflush(stdout);
        event->setDropAction(Qt::CopyAction);
        event->accept();
    }
    void showEvent(QShowEvent*) override {
        QTimer::singleShot(0, this, [] {
            std::printf("shown\n");
            std::fflush(stdout);
        });
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    DropTarget target;
    target.show();
    return app.exec();
}
