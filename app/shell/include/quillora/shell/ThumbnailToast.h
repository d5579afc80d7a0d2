#pragma once
// The one small card near the bottom-right corner that announces each outcome. This first form
// shows the card's words and thumbnail and goes away after its duration; it is kept out of the
// app's own screen captures.
#include "quillora/shell/ToastWording.h"

#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>

namespace quillora::shell {

struct ToastState {
    enum class Mode { content, confirmation, processing, error, update };
    std::optional<QImage> thumbnail;
    std::optional<std::filesystem::path> imageURL;
    std::string title = "Captured";
    std::string subtitle = "Copied to clipboard";
    Mode mode = Mode::content;
    std::optional<std::string> hoverHint;
    bool showsPaste = false;
    bool isRecording = false;
    long long shot = 0;
};

class ThumbnailToast : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailToast(QObject* parent = nullptr);
    ~ThumbnailToast() override;

    const ToastState& state() const { return state_; }
    QWidget* window() const { return window_; }

    std::function<void(const std::filesystem::path&, QScreen*)> onTap;
    std::function<void(const std::filesystem::path&, QScreen*)> onRecordingTap;

    void showContent(const std::filesystem::path& imageURL, std::optional<QImage> image, const ToastWording::Words& words,
                     bool isRecording, QScreen* screen);
    void showError(const std::string& title, const std::string& subtitle, QScreen* screen);
    void fadeOut();

signals:
    void presented();

private:
    void present(QScreen* screen, int milliseconds);
    void rebuild();

    ToastState state_;
    QPointer<QWidget> window_;
    QTimer dismissTimer_;
};

} // namespace quillora::shell
