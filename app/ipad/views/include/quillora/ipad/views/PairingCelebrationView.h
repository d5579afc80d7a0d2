#pragma once
// The short celebration laid over the pairing sheet once a tablet has paired: the two devices slide
// in, a line and two pulses meet in the middle, a check mark springs in, "Ready" and its line fade
// in, and after 5.35 s `onDismiss` is called once.
#include <QElapsedTimer>
#include <QImage>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace quillora::ipad::views {

class PairingCelebrationView : public QWidget {
    Q_OBJECT
public:
    PairingCelebrationView(QString iPadName, QString macName, std::function<void()> onDismiss, QWidget* parent = nullptr);
    static constexpr int sequenceMilliseconds = 5350;
    // The view as it is drawn `milliseconds` into its sequence, at its present size.
    QImage renderAt(qint64 milliseconds) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintAt(QPainter& painter, qint64 milliseconds, QSize size) const;

private:
    QString iPadName_;
    QString macName_;
    std::function<void()> onDismiss_;
    QElapsedTimer clock_;
    QTimer frame_;
    bool dismissed_ = false;
};

} // namespace quillora::ipad::views
