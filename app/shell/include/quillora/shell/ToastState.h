/*
 * Holds one set of card contents and tells its observers through Qt signals when it changes. Most
 * setters go through one comparing helper, which stores the new value and then emits a single
 * signal that does not say which field changed, so an observer has to read the getters again. Each
 * setter signals on its own: filling a card with several calls can emit several times, and a
 * directly connected slot then sees the fields set so far beside older ones.
 */
#pragma once
// What the toast card shows. Written by the toast controller and the flows, read by the card views;
// a write tells the observers only when the value really changed (callbacks always tell).
#include <QImage>
#include <QObject>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillora::shell {

class ToastState : public QObject {
    Q_OBJECT
public:
    enum class Mode { content, confirmation, processing, error, update };

    explicit ToastState(QObject* parent = nullptr) : QObject(parent) {}

    // The getters that return references point at the live member, so a later write changes what
    // the caller sees; copy the value to keep it.
    const std::optional<QImage>& thumbnail() const { return thumbnail_; }
    const std::optional<std::filesystem::path>& imageURL() const { return imageURL_; }
    const std::string& title() const { return title_; }
    const std::string& subtitle() const { return subtitle_; }
    Mode mode() const { return mode_; }
    const std::function<void()>& onTap() const { return onTap_; }
    const std::optional<std::string>& hoverHint() const { return hoverHint_; }
    bool showsPaste() const { return showsPaste_; }
    bool isRecording() const { return isRecording_; }
    long long shot() const { return shot_; }
    const std::function<void(bool)>& onHoverChange() const { return onHoverChange_; }

    // Images compare by identity (the same pixel buffer), everything else by value.
    void setThumbnail(std::optional<QImage> value);
    void setImageURL(std::optional<std::filesystem::path> value) { assign(imageURL_, std::move(value)); }
    void setTitle(std::string value) { assign(title_, std::move(value)); }
    void setSubtitle(std::string value) { assign(subtitle_, std::move(value)); }
    void setMode(Mode value) { assign(mode_, value); }
    // Two std::function objects cannot be compared with each other, so this bypasses assign and
    // signals even when an empty callback replaces an empty one.
    void setOnTap(std::function<void()> value) {
        onTap_ = std::move(value);
        Q_EMIT changed();
    }
    void setHoverHint(std::optional<std::string> value) { assign(hoverHint_, std::move(value)); }
    void setShowsPaste(bool value) { assign(showsPaste_, value); }
    void setIsRecording(bool value) { assign(isRecording_, value); }
    // A new number emits both signals, the general one first; repeating the current number emits
    // neither.
    void setShot(long long value) {
        if (value == shot_) return;
        shot_ = value;
        Q_EMIT changed();
        Q_EMIT shotChanged();
    }
    void setOnHoverChange(std::function<void(bool)> value) {
        onHoverChange_ = std::move(value);
        Q_EMIT changed();
    }

Q_SIGNALS:
    void changed();
    void shotChanged();

private:
    template <class T>
    void assign(T& field, T value) {
        // Compared before the move, and stored before the signal so that directly connected slots
        // read the new value.
        if (field == value) return;
        field = std::move(value);
        Q_EMIT changed();
    }

    std::optional<QImage> thumbnail_;
    std::optional<std::filesystem::path> imageURL_;
    std::string title_ = "Captured";
    std::string subtitle_ = "Copied to clipboard";
    Mode mode_ = Mode::content;
    std::function<void()> onTap_;
    std::optional<std::string> hoverHint_;
    bool showsPaste_ = false;
    bool isRecording_ = false;
    long long shot_ = 0;
    std::function<void(bool)> onHoverChange_;
};

inline void ToastState::setThumbnail(std::optional<QImage> value) {
    // Equal has_value results plus a filled `value` mean thumbnail_ is filled too, so both
    // dereferences are valid. Copies sharing one buffer have the same cacheKey, while the same
    // picture decoded twice counts as a change.
    const bool same = thumbnail_.has_value() == value.has_value() &&
                      (!value || thumbnail_->cacheKey() == value->cacheKey());
    if (same) return;
    thumbnail_ = std::move(value);
    Q_EMIT changed();
}

} // namespace quillora::shell
