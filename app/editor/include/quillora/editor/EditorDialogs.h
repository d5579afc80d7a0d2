#pragma once
// The questions and messages the editor windows put to the user: alerts with buttons, the open
// panel and the save panel. The windows ask through this interface so that tests can answer.
#include <QImage>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>

class QWidget;

namespace quillora::editor {

struct AlertRequest {
    enum class Style { informational, warning };
    QString message;
    QString informativeText;
    QStringList buttons;            // the first is the default (Return)
    std::optional<int> escapeButton; // the button Escape chooses
    Style style = Style::informational;
};

class EditorDialogs {
public:
    virtual ~EditorDialogs() = default;
    // Shows the alert over `parent` (application-modal without one) and answers the index of the
    // chosen button; -1 when it was dismissed otherwise.
    virtual int alert(QWidget* parent, const AlertRequest& request) = 0;
    // The Open Image panel ("Choose an image to annotate.", prompt "Open"); none when cancelled.
    virtual std::optional<std::filesystem::path> chooseImage(QWidget* parent) = 0;
    // A save panel for a PNG file with a proposed name; none when cancelled.
    virtual std::optional<std::filesystem::path> chooseSaveLocation(QWidget* parent, const QString& proposedName) = 0;
};

// QMessageBox and QFileDialog.
class QtEditorDialogs final : public EditorDialogs {
public:
    int alert(QWidget* parent, const AlertRequest& request) override;
    std::optional<std::filesystem::path> chooseImage(QWidget* parent) override;
    std::optional<std::filesystem::path> chooseSaveLocation(QWidget* parent, const QString& proposedName) override;
};

// "Quillora 2024-05-01 at 3.07.09 PM.png": the name both windows propose for Save As.
QString proposedSaveAsName();

// The picture in a file the user chose to annotate: whatever Qt reads, and HEIC photos (which Qt
// has no reader for here) through the platform's decoder, upright. A null image when neither
// reads it.
QImage readChosenImage(const std::filesystem::path& file);

// Writes PNG bytes of the image atomically to the chosen file; on failure tells the user
// "The image wasn't saved" with the failure's wording. Answers whether it wrote.
bool writeImageToSavePanelURL(const std::filesystem::path& url, const QImage& image, EditorDialogs& dialogs,
                              QWidget* parent);

} // namespace quillora::editor
