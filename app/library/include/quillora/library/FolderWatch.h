#pragma once
// Watches one folder with inotify and calls back on the GUI thread when items inside it are added,
// removed, renamed or finish being written, or when the folder itself is deleted or moved.
// The watch follows the folder that was opened, not its path.
#include <QObject>
#include <QString>
#include <functional>

class QSocketNotifier;

namespace quillora::library {

class FolderWatch : public QObject {
    Q_OBJECT
public:
    // Starts watching at once; `isWatching()` is false when the folder could not be opened.
    FolderWatch(const QString& folder, std::function<void()> onChange, QObject* parent = nullptr);
    ~FolderWatch() override;

    bool isWatching() const { return fd_ >= 0; }

private:
    void drain();

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> onChange_;
};

} // namespace quillora::library
