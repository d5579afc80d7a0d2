#pragma once
// One capture file of the library folder. The folder is the library: an entry holds only what the
// file system reports, and every query below reads the file system afresh.
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>
#include <string>

namespace quillora::library {

struct ImageEntry {
    QString id;        // the file name; unique within the folder
    QString path;      // absolute path as the folder listing gave it
    QString filename;  // always equal to id
    double modified = 0;    // content modification time, seconds since 1970 (with fraction)
    qint64 fileSize = 0;    // 0 when unreadable
    quint64 fileIdentity = 0; // inode number; 0 when unreadable

    // Builds the entry for a file; none when its modification date cannot be read.
    static std::optional<ImageEntry> fromFile(const QString& path);

    // A recording is an image with "<stem>.recording.json" beside it (links followed).
    bool hasRecordingSidecar() const;
    // The recording's movie (links resolved) when this is a recording whose movie link exists,
    // otherwise the image itself.
    QString mediaURL() const;
    // Name offered when the capture is copied out: stem + "." + extension of the media file.
    QString suggestedFileName() const;
    // Identity of the thumbnail: name, modification seconds, size and file number.
    QString cacheKey() const;

    // Identity only: the path and the file name take no part.
    friend bool operator==(const ImageEntry& a, const ImageEntry& b) {
        return a.id == b.id && a.modified == b.modified && a.fileSize == b.fileSize &&
               a.fileIdentity == b.fileIdentity;
    }
};

// The capture files of a folder, unordered: one pass over the directory and one attribute read per
// candidate (links followed; only regular files, so a pipe or device named like a capture is never
// opened by a decoder; names starting with "." left out). None when the folder cannot be listed
// (missing, not a folder, unreadable). Reading ten thousand entries this way costs a fraction of
// building a file-information object per name.
std::optional<QList<ImageEntry>> listCaptureFolder(const QString& folder);

// The name without its last extension ("a.b.png" -> "a.b", "Shot" -> "Shot").
QString stemOf(const QString& fileName);
// The last extension without the dot; empty when there is none.
QString extensionOf(const QString& fileName);
// Whether a file name is a capture candidate: png, jpg or jpeg in any letter case.
bool isCaptureFileName(const QString& fileName);

} // namespace quillora::library
