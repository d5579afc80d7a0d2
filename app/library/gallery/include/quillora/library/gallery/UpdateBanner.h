#pragma once
// The gallery's update banner: a dark rounded bar, 60 high, reading "Version X is ready" with the
// update's one-line summary under it and an "Update" pill; the whole bar is the button. Hovering
// brightens its hairline, lifts the pill and slides a cyan and a pink capsule out beneath it.
#include <QAbstractButton>
#include <QVariantAnimation>

namespace quillora::library {

class UpdateBanner final : public QAbstractButton {
public:
    explicit UpdateBanner(QWidget* parent = nullptr);
    // An empty summary shows the title alone, vertically centred.
    void setUpdate(const QString& version, const QString& summary);
    QString title() const;
    const QString& summary() const { return summary_; }
    bool hovering() const { return hovering_; }
    QSize sizeHint() const override { return {320, 60}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovering(bool hovering);

    QString version_;
    QString summary_;
    bool hovering_ = false;
    double hover_ = 0; // 0..1, animated
    QVariantAnimation animation_;
};

} // namespace quillora::library
