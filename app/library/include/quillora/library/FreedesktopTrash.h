#pragma once
// The freedesktop.org Trash: an item moves to <trash>/files/<name> and gets
// <trash>/info/<name>.trashinfo with its original path (percent-encoded) and the deletion date,
// so any file manager can show it and put it back. The home trash is $XDG_DATA_HOME/Trash; an item
// on another file system goes to that file system's $topdir/.Trash-$uid.
#include <QString>
#include <QStringList>
#include <optional>

namespace quillora::library {

class FreedesktopTrash {
public:
    // The home trash folder; tests may point it elsewhere.
    explicit FreedesktopTrash(QString homeTrash = defaultHomeTrash());
    static QString defaultHomeTrash();

    struct Trashed {
        QString trashFolder; // the trash that holds it
        QString name;        // files/<name> and info/<name>.trashinfo
    };
    // Moves one item (a file, a folder or a link, never what a link points to). None and an error
    // text when it could not be moved; then the item is where it was and no info file is left.
    std::optional<Trashed> trash(const QString& path, QString* error = nullptr) const;

    // Puts an item of the home trash back at its original path; refuses to replace anything there.
    bool restore(const QString& name, QString* error = nullptr) const;
    // The original path recorded for an item of the home trash; none when unreadable.
    std::optional<QString> originalPath(const QString& name) const;

    const QString& homeTrash() const { return homeTrash_; }

    // "Path=" value: the absolute path's bytes, percent-encoded except for "/" and unreserved characters.
    static QByteArray encodePath(const QString& absolutePath);
    static QString decodePath(const QByteArray& encoded);

private:
    std::optional<Trashed> trashInto(const QString& trashFolder, const QString& absolutePath, int* err) const;
    QString homeTrash_;
};

} // namespace quillora::library
