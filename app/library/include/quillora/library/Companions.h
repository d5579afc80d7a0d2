#pragma once
// Where the things that belong to a capture live outside its own file: the editable-document
// folder of an annotated image and the folder of a recording under the recordings root.
#include <QString>
#include <QStringList>
#include <optional>

namespace quillora::library {

// ~/.quillora/recordings (neither created nor checked).
QString defaultRecordingsRoot();
// ~/.quillora/editable
QString defaultEditableDocumentsRoot();
// The editable-document folder of an image: <root>/<hex SHA-256 of the image's normalised path>.
QString editableDocumentURL(const QString& editableRoot, const QString& imagePath);

// The recording folder of a capture stem, when the stem is a plain name, the capture has a
// descriptor or a movie link (even dangling) beside it, and <root>/<stem> is a directory.
std::optional<QString> recordingBundleDirectory(const QString& stem, const QString& imagesDir,
                                                const QString& recordingsRoot);
// Recording folders whose gallery entry is gone and which nothing touched for `maxAgeSeconds`.
QStringList scanStaleRecordingBundles(const QString& imagesDir, const QString& recordingsRoot, double maxAgeSeconds);

} // namespace quillora::library
