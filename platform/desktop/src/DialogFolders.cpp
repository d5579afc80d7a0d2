#include "quillora/platform/desktop/DialogFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace quillora::platform::desktop {

namespace {
QString& remembered() {
    static QString folder; // GUI thread only, like the dialogs
    return folder;
}
} // namespace

QString dialogStartFolder() {
    if (!remembered().isEmpty() && QFileInfo(remembered()).isDir()) return remembered();
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    return QDir::homePath();
}

void rememberDialogChoice(const QString& chosenFile) {
    if (chosenFile.isEmpty()) return;
    remembered() = QFileInfo(chosenFile).absolutePath();
}

void forgetDialogChoice() { remembered().clear(); }

} // namespace quillora::platform::desktop
