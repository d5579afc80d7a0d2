#include "quillora/shell/ThumbnailToast.h"

#include "quillora/capture/OutOfCaptures.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace quillora::shell {
namespace {

class Card : public QWidget {
public:
    std::function<void()> onClick;
    using QWidget::QWidget;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClick) onClick();
    }
};

} // namespace

ThumbnailToast::ThumbnailToast(QObject* parent) : QObject(parent) {
    dismissTimer_.setSingleShot(true);
    connect(&dismissTimer_, &QTimer::timeout, this, &ThumbnailToast::fadeOut);
}

ThumbnailToast::~ThumbnailToast() { delete window_; }

void ThumbnailToast::showContent(const std::filesystem::path& imageURL, std::optional<QImage> image,
                                 const ToastWording::Words& words, bool isRecording, QScreen* screen) {
    state_.mode = ToastState::Mode::content;
    state_.thumbnail = std::move(image);
    state_.imageURL = imageURL;
    state_.showsPaste = words.showsPaste;
    state_.isRecording = isRecording;
    state_.title = words.title;
    state_.subtitle = words.subtitle;
    state_.hoverHint = words.hoverHint;
    ++state_.shot;
    present(screen, 4000);
}

void ThumbnailToast::showError(const std::string& title, const std::string& subtitle, QScreen* screen) {
    state_.mode = ToastState::Mode::error;
    state_.title = title;
    state_.subtitle = subtitle;
    state_.thumbnail.reset();
    state_.imageURL.reset();
    present(screen, 4000);
}

void ThumbnailToast::fadeOut() {
    dismissTimer_.stop();
    if (window_) window_->deleteLater();
    window_ = nullptr;
}

void ThumbnailToast::present(QScreen* screen, int milliseconds) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    if (!screen) screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    rebuild();
    window_->adjustSize();
    const QRect area = screen->availableGeometry();
    window_->move(area.right() - window_->width() - 16, area.bottom() - window_->height() - 16);
    capture::OutOfCaptures::shared().registerWindow(window_);
    if (!capture::OutOfCaptures::shared().isExcluded(window_)) window_->show();
    dismissTimer_.start(milliseconds);
    emit presented();
}

void ThumbnailToast::rebuild() {
    if (window_) window_->deleteLater();
    auto* card = new Card;
    card->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    card->setAttribute(Qt::WA_ShowWithoutActivating);
    card->setObjectName("ThumbnailToast");
    card->setStyleSheet("#ThumbnailToast { background: #1c1c1e; border-radius: 12px; } QLabel { color: white; }");
    auto* row = new QHBoxLayout(card);
    if (state_.thumbnail && !state_.thumbnail->isNull()) {
        auto* picture = new QLabel;
        picture->setPixmap(QPixmap::fromImage(state_.thumbnail->scaled(120, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        row->addWidget(picture);
    }
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(QString::fromStdString(state_.title));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    if (!state_.subtitle.empty()) texts->addWidget(new QLabel(QString::fromStdString(state_.subtitle)));
    if (state_.showsPaste) texts->addWidget(new QLabel(QStringLiteral("✓ Paste with Ctrl V")));
    row->addLayout(texts);
    if (state_.mode == ToastState::Mode::content && state_.imageURL) {
        const auto url = *state_.imageURL;
        const bool recording = state_.isRecording;
        card->onClick = [this, url, recording] {
            QScreen* screen = window_ ? window_->screen() : nullptr;
            if (recording && onRecordingTap) onRecordingTap(url, screen);
            if (!recording && onTap) onTap(url, screen);
            fadeOut();
        };
    }
    window_ = card;
}

} // namespace quillora::shell
