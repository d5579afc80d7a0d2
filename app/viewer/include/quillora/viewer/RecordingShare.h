#pragma once
// Export of one recording to a file the user chooses: the "Export recording" dialog (how the file
// should look, Optimised or Original, and at which speed), the save dialog, the render through the
// recording exporter straight into the chosen file, then the file shown in the file manager, or an
// alert when something fails. Each export has its own controller; it lives until its flow ends and
// an export still running when the application ends is stopped (its partial file removed).
#include "quillora/export/RecordingExporter.h"
#include "quillora/platform/OwnedThreads.h"
#include "quillora/recordingcore/ExportPlan.h"
#include "quillora/recordingcore/RecordingManifestReader.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QButtonGroup;
class QLabel;
class QPushButton;

namespace quillora::viewer {

// ------------------------------------------------------------------ the dialog

class ExportChoiceCard;

class RecordingShareDialog final : public QDialog {
public:
    enum class Preset { optimised, original };
    enum class Speed { normal, faster };
    struct Choice {
        Preset preset = Preset::optimised;
        Speed speed = Speed::normal;
        bool operator==(const Choice&) const = default;
    };
    static constexpr int width = 440;
    static constexpr int height = 360;

    static QString rawValue(Preset preset);
    static double rawValue(Speed speed);
    static std::optional<Speed> speedFromRawValue(double value);
    static QString label(Speed speed);
    static QString optimisedSummary(bool hasTrim, bool hasSkippablePauses, bool hasBackdrop);

    RecordingShareDialog(bool hasTrim, bool hasSkippablePauses, bool hasBackdrop, QWidget* parent = nullptr);

    // Neither callback closes the dialog; the flow does.
    std::function<void()> onCancel;            // Cancel, or Escape
    std::function<void(Choice)> onSave;        // "Save…", or Return

    Preset preset() const { return preset_; }
    Speed speed() const { return speed_; }
    void setPreset(Preset preset);
    void setSpeed(Speed speed);
    ExportChoiceCard* card(Preset preset) const;
    QPushButton* speedButton(Speed speed) const;
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override; // Escape (and a close while shown): the cancel callback only
    // Closes the dialog for good; from then on neither callback is called (the close included).
    void dismiss();

protected:
    void paintEvent(QPaintEvent* event) override;
    // A theme switched while the dialog is open: the secondary texts take the new text colour.
    void changeEvent(QEvent* event) override;

private:
    Preset preset_ = Preset::optimised;
    Speed speed_ = Speed::normal;
    bool dismissed_ = false;
    ExportChoiceCard* optimisedCard_ = nullptr;
    ExportChoiceCard* originalCard_ = nullptr;
    QButtonGroup* speeds_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// One selectable card: a radio mark, a title and a wrapping subtitle; a press anywhere selects it.
// A button of its own (checkable, exclusive with its sibling cards), so Tab reaches it, Space and
// the arrow keys choose it and assistive tools see a radio button.
class ExportChoiceCard final : public QAbstractButton {
public:
    ExportChoiceCard(const QString& title, const QString& subtitle, std::function<void()> select, QWidget* parent);
    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }
    QLabel* subtitleLabel() const { return subtitle_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* title_;
    QLabel* subtitle_;
    std::function<void()> select_;
};

// ------------------------------------------------------------------ the flow

class RecordingShareController final : public QObject {
public:
    // What the flow asks of the desktop; each has a working default, tests replace them.
    struct Environment {
        // The save dialog ("Save the exported recording", MPEG-4 movies); none when cancelled.
        // It answers through the callback (possibly later, the dialog being window-modal).
        std::function<void(QWidget* parent, const QString& suggestedName, std::function<void(std::optional<QString>)> chosen)>
            chooseDestination;
        // A warning with one "OK" button, window-modal on the parent.
        std::function<void(QWidget* parent, const QString& title, const QString& text)> showAlert;
        // Shows the file selected in the file manager.
        std::function<void(const QString& file)> reveal;
        // The one-line text for a failure.
        std::function<std::string(std::exception_ptr)> failureWording;
        // Runs one export (on a worker thread).
        std::function<exporting::ExportResult(const exporting::ExportRequest&)> exporter;
    };
    // The process's environment; the shell sets the failure wording once at start.
    static Environment& environment();

    // Starts the flow for the recording whose movie link and descriptor lie beside its library entry.
    static void present(QWidget* parentWindow, const std::filesystem::path& movie, const std::filesystem::path& descriptor,
                        const QString& baseName);
    // The same for a library entry (the viewer's export action).
    static void presentForEntry(QWidget* parentWindow, const QString& entryPath);

    static QString suggestedFileName(const QString& baseName, RecordingShareDialog::Choice choice);
    static recordingcore::ExportPlan planFor(const recordingcore::RecordingManifestReader::Manifest& manifest,
                                             RecordingShareDialog::Choice choice);
    // Copies the bytes of `source` (links followed) to `destination` through a temporary sibling
    // renamed on success; refuses a destination that is the source itself. Throws on failure.
    static void copyMovie(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const std::atomic<bool>* cancelled = nullptr);

    // The flows still running (tests).
    static int runningFlows();
    // The dialog of the newest flow still showing it (tests).
    static RecordingShareDialog* visibleDialog();

    ~RecordingShareController() override;

private:
    RecordingShareController(QWidget* parent, std::filesystem::path movie, recordingcore::RecordingManifestReader::Manifest manifest,
                             QString baseName);
    void showDialog();
    void chooseDestination(RecordingShareDialog::Choice choice);
    void runExport(RecordingShareDialog::Choice choice, const std::filesystem::path& destination);
    void exportEnded(const std::filesystem::path& destination, std::exception_ptr error);
    void end();

    QPointer<QWidget> parent_;
    std::filesystem::path movie_;
    recordingcore::RecordingManifestReader::Manifest manifest_;
    QString baseName_;
    QPointer<RecordingShareDialog> dialog_;
    bool choosing_ = false; // the dialog closed for the save dialog, not to end the flow
    std::atomic<bool> cancelled_{false};
    platform::OwnedThreads threads_; // last: joined first
};

} // namespace quillora::viewer
