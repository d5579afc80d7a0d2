#include "quillora/editor/EditorDialogs.h"

#include "quillora/editor/FlattenedImage.h"
#include "quillora/editor/ImageWriting.h"
#include "quillora/editor/LibraryStore.h"
#include "quillora/platform/ImageCodec.h"
#include "quillora/platform/RgbaImage.h"
#include "quillora/platform/desktop/DialogFolders.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

namespace quillora::editor {

int QtEditorDialogs::alert(QWidget* parent, const AlertRequest& request) {
    QMessageBox box(parent);
    box.setIcon(request.style == AlertRequest::Style::warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setText(request.message);
    box.setInformativeText(request.informativeText);
    if (parent) box.setWindowModality(Qt::WindowModal);
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < request.buttons.size(); ++i) {
        auto* b = box.addButton(request.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::ActionRole);
        if (i == 0) box.setDefaultButton(b);
        if (request.escapeButton && *request.escapeButton == i) box.setEscapeButton(b);
        buttons.append(b);
    }
    box.exec();
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

std::optional<std::filesystem::path> QtEditorDialogs::chooseImage(QWidget* parent) {
    QFileDialog dialog(parent, "Choose an image to annotate.");
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter("Images (*.png *.jpg *.jpeg *.heic *.heif *.bmp *.gif *.webp *.tif *.tiff)");
    dialog.setLabelText(QFileDialog::Accept, "Open");
    dialog.setDirectory(platform::desktop::dialogStartFolder());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    platform::desktop::rememberDialogChoice(dialog.selectedFiles().first());
    return std::filesystem::path(dialog.selectedFiles().first().toStdString());
}

std::optional<std::filesystem::path> QtEditorDialogs::chooseSaveLocation(QWidget* parent, const QString& proposedName) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter("PNG image (*.png)");
    dialog.setDefaultSuffix("png");
    dialog.setDirectory(platform::desktop::dialogStartFolder());
    dialog.selectFile(proposedName);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    platform::desktop::rememberDialogChoice(dialog.selectedFiles().first());
    return std::filesystem::path(dialog.selectedFiles().first().toStdString());
}

QImage readChosenImage(const std::filesystem::path& file) {
    const QString path = QString::fromStdString(file.string());
    QImage image(path);
    if (!image.isNull()) return image;
    QFile in(path);
    // A photo, not a film: anything larger is no picture this reads.
    constexpr qint64 largestFile = qint64(1) << 30;
    if (!in.open(QIODevice::ReadOnly) || in.size() > largestFile) return {};
    const QByteArray bytes = in.readAll();
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    const auto size = static_cast<size_t>(bytes.size());
    if (platform::encodedImageKind(data, size) != platform::EncodedImageKind::heic) return {};
    auto decoded = platform::decodeImage(data, size);
    if (!decoded || decoded->empty()) return {};
    auto* held = new platform::RgbaImage(std::move(*decoded));
    return QImage(held->pixels.data(), held->width, held->height, static_cast<qsizetype>(held->stride()),
                  QImage::Format_RGBA8888, [](void* p) { delete static_cast<platform::RgbaImage*>(p); }, held);
}

QString proposedSaveAsName() {
    // A fixed English pattern: the name is the same whatever the desktop's language.
    const QString when = QLocale(QLocale::English).toString(QDateTime::currentDateTime(), "yyyy-MM-dd 'at' h.mm.ss AP");
    return "Quillora " + when + ".png";
}

bool writeImageToSavePanelURL(const std::filesystem::path& url, const QImage& image, EditorDialogs& dialogs,
                              QWidget* parent) {
    int errorNumber = 0;
    const QByteArray png = encodePNG(image);
    if (!png.isEmpty()) {
        try {
            writeOwnerOnlyFileAtomically(url, Bytes(png.begin(), png.end()));
            return true;
        } catch (const FileSystemError& e) {
            errorNumber = e.code();
        } catch (const std::exception&) {
        }
    }
    dialogs.alert(parent, {"The image wasn't saved", library::failureWording(errorNumber), {"OK"}, std::nullopt,
                           AlertRequest::Style::warning});
    return false;
}

} // namespace quillora::editor
