#include "quillora/viewer/RecordingShare.h"

#include "quillora/common/FailureSentences.h"
#include "quillora/library/ImageEntry.h"
#include "quillora/platform/Logger.h"
#include "quillora/platform/desktop/DialogFolders.h"
#include "quillora/platform/desktop/FileManager.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace quillora::viewer {

namespace fs = std::filesystem;
using recordingcore::ExportPlan;
using recordingcore::RecordingManifestReader;

namespace {

const platform::Logger& shareLog() {
    static const platform::Logger logger("com.quillora.recording", "share");
    return logger;
}

// Secondary text: the palette's own text colour at half strength, so it reads on a light and on
// a dark desktop theme alike.
QColor secondaryText(const QPalette& palette) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(0.5);
    return colour;
}

QFont systemFont(int pixels, bool semibold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    if (semibold) font.setWeight(QFont::DemiBold);
    return font;
}

constexpr const char* secondaryProperty = "quilloraSecondaryText";

// `label` in the secondary colour of `palette`; nothing changes when it already is.
void tintSecondary(QLabel* label, const QPalette& palette) {
    const QColor colour = secondaryText(palette);
    QPalette own = label->palette();
    if (own.color(QPalette::WindowText) == colour) return;
    own.setColor(QPalette::WindowText, colour);
    label->setPalette(own);
}

QLabel* makeLabel(const QString& text, const QFont& font, bool secondary, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    if (secondary) {
        // Marked, so that a later change of theme tints it again (the colour set here is its own
        // from now on and no longer follows its window's).
        label->setProperty(secondaryProperty, true);
        tintSecondary(label, label->palette());
    }
    return label;
}

QColor accent() { return QApplication::palette().color(QPalette::Highlight); }

// Every flow belongs to this object, which the application object owns: an export still running
// when the application ends is stopped and its thread joined.
QObject& flowsOwner() {
    static QPointer<QObject> owner;
    if (!owner) {
        owner = new QObject(QCoreApplication::instance());
        owner->setObjectName("recordingShareFlows");
    }
    return *owner;
}

} // namespace

// ------------------------------------------------------------------ the card

ExportChoiceCard::ExportChoiceCard(const QString& title, const QString& subtitle, std::function<void()> select, QWidget* parent)
    : QAbstractButton(parent), select_(std::move(select)) {
    setCheckable(true);
    setAutoExclusive(true);
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (select_) select_();
    });
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(10);
    row->addSpacing(16); // the radio mark, painted
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    title_ = makeLabel(title, systemFont(13, true), false, this);
    subtitle_ = makeLabel(subtitle, systemFont(11), true, this);
    subtitle_->setWordWrap(true);
    subtitle_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A press on the words selects the card too.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    subtitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(title_);
    column->addWidget(subtitle_);
    row->addLayout(column, 1);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
}

void ExportChoiceCard::setSelected(bool selected) {
    // Checking one card unchecks its sibling; the checked card itself cannot be unchecked alone.
    if (selected) setChecked(true);
}

void ExportChoiceCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = isChecked();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = selected ? accent() : palette().color(QPalette::Base);
    if (selected) fill.setAlphaF(0.1);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, 8, 8);
    if (selected) {
        QColor border = accent();
        border.setAlphaF(0.55);
        p.setPen(QPen(border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 8, 8);
    }
    // Keyboard focus: a ring in the accent just inside the card's edge.
    if (hasFocus()) {
        QColor ring = accent();
        ring.setAlphaF(0.8);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
    // The radio mark: a filled dot inside a ring when selected, a ring otherwise.
    const QRectF mark(10.5, 11.5, 15, 15);
    const QColor ink = selected ? accent() : secondaryText(palette());
    p.setPen(QPen(ink, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(mark);
    if (selected) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(mark.adjusted(4, 4, -4, -4));
    }
}

// ------------------------------------------------------------------ the dialog

QString RecordingShareDialog::rawValue(Preset preset) {
    return preset == Preset::optimised ? QStringLiteral("optimised") : QStringLiteral("original");
}

double RecordingShareDialog::rawValue(Speed speed) { return speed == Speed::normal ? 1.0 : 1.2; }

std::optional<RecordingShareDialog::Speed> RecordingShareDialog::speedFromRawValue(double value) {
    if (value == 1.0) return Speed::normal;
    if (value == 1.2) return Speed::faster;
    return std::nullopt;
}

QString RecordingShareDialog::label(Speed speed) {
    return speed == Speed::normal ? QStringLiteral("Normal (1\u00D7)") : QStringLiteral("Faster (1.2\u00D7)");
}

QString RecordingShareDialog::optimisedSummary(bool hasTrim, bool hasSkippablePauses, bool hasBackdrop) {
    if (hasTrim && !hasSkippablePauses) return QStringLiteral("Saved trim applied. No long pauses to skip.");
    if (hasTrim) return QStringLiteral("Saved trim plus silences over 1.5s removed.");
    if (hasSkippablePauses) return QStringLiteral("Silences over 1.5s removed. No saved trim.");
    if (hasBackdrop) return QStringLiteral("With your background. No trim or silences to apply.");
    return QStringLiteral("No trim or silences to apply, same as Original.");
}

RecordingShareDialog::RecordingShareDialog(bool hasTrim, bool hasSkippablePauses, bool hasBackdrop, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setObjectName("recordingShareDialog");
    setWindowTitle(QStringLiteral("Export recording"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(width, height);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    column->addWidget(makeLabel(QStringLiteral("Export recording"), systemFont(18, true), false, this));
    column->addSpacing(4);
    auto* intro = makeLabel(QStringLiteral("Pick how the file should look, then choose the playback speed."), systemFont(12), true, this);
    intro->setWordWrap(true);
    column->addWidget(intro);
    column->addSpacing(16);

    auto* cards = new QVBoxLayout();
    cards->setSpacing(8);
    optimisedCard_ = new ExportChoiceCard(QStringLiteral("Optimised"), optimisedSummary(hasTrim, hasSkippablePauses, hasBackdrop),
                                          [this] { setPreset(Preset::optimised); }, this);
    optimisedCard_->setObjectName("optimisedCard");
    originalCard_ = new ExportChoiceCard(QStringLiteral("Original"), QStringLiteral("The raw recording. No trim, no skipped pauses."),
                                         [this] { setPreset(Preset::original); }, this);
    originalCard_->setObjectName("originalCard");
    cards->addWidget(optimisedCard_);
    cards->addWidget(originalCard_);
    column->addLayout(cards);

    column->addSpacing(18);
    column->addWidget(makeLabel(QStringLiteral("Speed"), systemFont(12, true), false, this));
    column->addSpacing(6);
    // A segmented control: two adjoining exclusive buttons.
    auto* segments = new QHBoxLayout();
    segments->setSpacing(0);
    speeds_ = new QButtonGroup(this);
    speeds_->setExclusive(true);
    for (Speed s : {Speed::normal, Speed::faster}) {
        auto* button = new QPushButton(label(s), this);
        button->setObjectName(s == Speed::normal ? "speedNormal" : "speedFaster");
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::TabFocus);
        speeds_->addButton(button, int(s));
        segments->addWidget(button);
    }
    segments->addStretch(1);
    speeds_->button(int(Speed::normal))->setChecked(true);
    connect(speeds_, &QButtonGroup::idClicked, this, [this](int id) { speed_ = Speed(id); });
    column->addLayout(segments);

    column->addSpacing(18);
    column->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(QStringLiteral("Save\u2026"), this);
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (onCancel && !dismissed_) onCancel();
    });
    connect(save_, &QPushButton::clicked, this, [this] {
        if (onSave && !dismissed_) onSave({preset_, speed_});
    });
    setPreset(Preset::optimised);
}

void RecordingShareDialog::setPreset(Preset preset) {
    preset_ = preset;
    optimisedCard_->setSelected(preset == Preset::optimised);
    originalCard_->setSelected(preset == Preset::original);
}

void RecordingShareDialog::setSpeed(Speed speed) {
    speed_ = speed;
    speeds_->button(int(speed))->setChecked(true);
}

ExportChoiceCard* RecordingShareDialog::card(Preset preset) const {
    return preset == Preset::optimised ? optimisedCard_ : originalCard_;
}

QPushButton* RecordingShareDialog::speedButton(Speed speed) const {
    return static_cast<QPushButton*>(speeds_->button(int(speed)));
}

void RecordingShareDialog::reject() {
    // A dismissed dialog closes like any other; before that only the flow may close it.
    if (dismissed_) return QDialog::reject();
    if (onCancel) onCancel();
}

void RecordingShareDialog::dismiss() {
    dismissed_ = true;
    close();
}

void RecordingShareDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    for (auto* label : findChildren<QLabel*>())
        if (label->property(secondaryProperty).toBool()) tintSecondary(label, palette());
}

void RecordingShareDialog::paintEvent(QPaintEvent*) {
    // Frameless: the window's own edge.
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(QColor(0, 0, 0, 60));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ------------------------------------------------------------------ the flow

RecordingShareController::Environment& RecordingShareController::environment() {
    static Environment e = [] {
        Environment d;
        d.chooseDestination = [](QWidget* parent, const QString& suggested, std::function<void(std::optional<QString>)> chosen) {
            auto* dialog = new QFileDialog(parent, QStringLiteral("Save the exported recording"));
            dialog->setObjectName("exportSaveDialog");
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setNameFilter(QStringLiteral("MPEG-4 movie (*.mp4)"));
            dialog->setDefaultSuffix(QStringLiteral("mp4"));
            dialog->setDirectory(platform::desktop::dialogStartFolder());
            dialog->selectFile(suggested);
            dialog->setWindowModality(Qt::WindowModal);
            QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen](int result) {
                const QStringList files = dialog->selectedFiles();
                if (result != QDialog::Accepted || files.isEmpty()) return chosen(std::nullopt);
                platform::desktop::rememberDialogChoice(files.first());
                chosen(files.first());
            });
            dialog->open();
        };
        d.showAlert = [](QWidget* parent, const QString& title, const QString& text) {
            auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Ok, parent);
            box->setObjectName("recordingShareAlert");
            box->setInformativeText(text);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->open();
        };
        // Shown in the file manager, or its folder opened; the viewer never waits for either.
        d.reveal = [](const QString& file) { platform::desktop::revealInFileManager(file); };
        d.failureWording = [](std::exception_ptr) { return std::string(common::tryAgainSentence); };
        d.exporter = [](const exporting::ExportRequest& r) { return exporting::RecordingExporter::exportRecording(r); };
        return d;
    }();
    return e;
}

void RecordingShareController::present(QWidget* parentWindow, const fs::path& movie, const fs::path& descriptor,
                                       const QString& baseName) {
    auto reader = RecordingManifestReader::read(descriptor);
    if (!reader) {
        environment().showAlert(parentWindow, QStringLiteral("Recording metadata missing"),
                                QStringLiteral("Quillora couldn't read this recording's manifest. Try reopening the recording."));
        return;
    }
    auto* flow = new RecordingShareController(parentWindow, movie, reader->manifest(), baseName);
    flow->showDialog();
}

void RecordingShareController::presentForEntry(QWidget* parentWindow, const QString& entryPath) {
    const QFileInfo info(entryPath);
    const QString stem = library::stemOf(info.fileName());
    const fs::path folder = info.absolutePath().toStdString();
    present(parentWindow, folder / (stem.toStdString() + ".mov"), folder / (stem.toStdString() + ".recording.json"), stem);
}

QString RecordingShareController::suggestedFileName(const QString& baseName, RecordingShareDialog::Choice choice) {
    // The base name loses one more extension, as a path would.
    QString stem = baseName;
    const int dot = stem.lastIndexOf('.');
    if (dot > 0 && stem.indexOf('/', dot) < 0) stem.truncate(dot);
    return stem + "-" + RecordingShareDialog::rawValue(choice.preset) +
           (choice.speed == RecordingShareDialog::Speed::faster ? QStringLiteral("-1.2x") : QString()) + ".mp4";
}

ExportPlan RecordingShareController::planFor(const RecordingManifestReader::Manifest& manifest, RecordingShareDialog::Choice choice) {
    ExportPlan plan = ExportPlan::fromManifest(manifest);
    if (choice.preset == RecordingShareDialog::Preset::optimised) {
        plan.skipSilences = true;
    } else {
        plan.applyTrim = false;
        plan.skipSilences = false;
        plan.dropAudio = false;
        plan.backdrop.reset();
    }
    plan.speedMultiplier = RecordingShareDialog::rawValue(choice.speed);
    return plan;
}

void RecordingShareController::copyMovie(const fs::path& source, const fs::path& destination, const std::atomic<bool>* cancelled) {
    struct stat from {}, to {};
    if (::stat(source.c_str(), &from) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the movie");
    if (::stat(destination.c_str(), &to) == 0 && from.st_dev == to.st_dev && from.st_ino == to.st_ino)
        throw exporting::ExportError(exporting::ExportError::Kind::destinationIsSource, {});
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC); // the bytes behind the link
    if (in < 0) throw std::system_error(errno, std::generic_category(), "cannot read the movie");
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    std::string temporary = (folder / ("." + destination.filename().string() + ".partial-XXXXXX")).string();
    const int out = ::mkstemp(temporary.data());
    if (out < 0) {
        const int e = errno;
        ::close(in);
        throw std::system_error(e, std::generic_category(), "cannot write beside the destination");
    }
    auto fail = [&](int e, const char* what) {
        ::close(in);
        ::close(out);
        ::unlink(temporary.c_str());
        throw std::system_error(e, std::generic_category(), what);
    };
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (cancelled && *cancelled) fail(ECANCELED, "cancelled");
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "cannot read the movie");
        if (n == 0) break;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer.data() + written, size_t(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail(errno, "cannot write the copy");
            written += w;
        }
    }
    ::fchmod(out, 0644); // a movie for the user, readable like the other files they save
    if (::fsync(out) != 0) fail(errno, "cannot complete the copy");
    ::close(in);
    if (::close(out) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(e, std::generic_category(), "cannot complete the copy");
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(e, std::generic_category(), "cannot replace the destination");
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) ::fsync(dir), ::close(dir);
}

namespace {
std::vector<QPointer<RecordingShareDialog>>& dialogs() {
    static std::vector<QPointer<RecordingShareDialog>> list;
    return list;
}
} // namespace

int RecordingShareController::runningFlows() {
    return int(flowsOwner().children().size());
}

RecordingShareDialog* RecordingShareController::visibleDialog() {
    auto& list = dialogs();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (*it && (*it)->isVisible()) return *it;
    return nullptr;
}

RecordingShareController::RecordingShareController(QWidget* parent, fs::path movie, RecordingManifestReader::Manifest manifest,
                                                   QString baseName)
    : QObject(&flowsOwner()), parent_(parent), movie_(std::move(movie)), manifest_(std::move(manifest)), baseName_(std::move(baseName)) {}

RecordingShareController::~RecordingShareController() {
    // The application is ending with an export running: it stops and removes its partial file.
    cancelled_ = true;
    threads_.stopAndJoin();
    if (dialog_) dialog_->deleteLater();
}

void RecordingShareController::showDialog() {
    // The silences Optimised removes: long pauses of the recording and long gaps in its narration.
    const bool hasSkippablePauses = !recordingcore::longSilences(manifest_).empty();
    auto* dialog = new RecordingShareDialog(manifest_.trim.has_value(), hasSkippablePauses, manifest_.backdrop.has_value(), parent_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog_ = dialog;
    auto& list = dialogs();
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    list.push_back(dialog);
    QPointer<RecordingShareController> self(this);
    dialog->onCancel = [self] {
        if (!self) return;
        if (self->dialog_) self->dialog_->dismiss();
        self->end();
    };
    dialog->onSave = [self](RecordingShareDialog::Choice choice) {
        if (self) self->chooseDestination(choice);
    };
    // A viewer window that goes away takes its dialog with it; the flow then ends.
    connect(dialog, &QObject::destroyed, this, [self] {
        if (self && !self->choosing_) self->end();
    });
    dialog->show();
    dialog->activateWindow();
}

void RecordingShareController::chooseDestination(RecordingShareDialog::Choice choice) {
    if (!parent_) return end();
    choosing_ = true;
    if (dialog_) dialog_->dismiss();
    QPointer<RecordingShareController> self(this);
    environment().chooseDestination(parent_, suggestedFileName(baseName_, choice), [self, choice](std::optional<QString> file) {
        if (!self) return;
        if (!file || file->isEmpty()) return self->end();
        self->runExport(choice, fs::path(file->toStdString()));
    });
}

void RecordingShareController::runExport(RecordingShareDialog::Choice choice, const fs::path& destination) {
    exporting::ExportRequest request;
    request.source = movie_;
    request.manifest = manifest_;
    request.plan = planFor(manifest_, choice);
    request.destination = destination;
    request.cancelled = &cancelled_;
    auto exporter = environment().exporter;
    QPointer<RecordingShareController> self(this);
    const std::atomic<bool>* cancelled = &cancelled_;
    threads_.start("quillora-share", [self, this, request, exporter, cancelled] {
        std::exception_ptr error;
        try {
            const exporting::ExportResult result = exporter(request);
            // The movie came back unchanged: its bytes are copied where the user chose.
            if (result.outcome == exporting::ExportOutcome::none || result.output != request.destination)
                copyMovie(request.source, request.destination, cancelled);
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            this,
            [self, destination = request.destination, error] {
                if (self) self->exportEnded(destination, error);
            },
            Qt::QueuedConnection);
    });
}

void RecordingShareController::exportEnded(const fs::path& destination, std::exception_ptr error) {
    if (!error) {
        environment().reveal(QString::fromStdString(destination.string()));
        return end();
    }
    std::string what = "unknown error";
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const exporting::ExportError& e) {
        what = e.what();
        if (e.kind() == exporting::ExportError::Kind::destinationIsSource)
            text = "That file is the recording's own movie. Choose another name or folder.";
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    shareLog().error("Share export failed: " + platform::Logger::redact({what}));
    if (text.empty()) text = environment().failureWording(error);
    QWidget* window = parent_ ? parent_.data() : nullptr;
    environment().showAlert(window, QStringLiteral("Export failed"), QString::fromStdString(text));
    end();
}

void RecordingShareController::end() {
    // An export still running is stopped and joined by the destructor.
    deleteLater();
}

} // namespace quillora::viewer
