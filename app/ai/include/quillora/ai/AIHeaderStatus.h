#pragma once
// The gallery header's AI indicator: a 5 px dot and "AI", green while some AI app runs the helper.
// While shown it reloads the helper sessions every 3 s.
#include "quillora/ai/AIConnection.h"

#include <QTimer>
#include <QWidget>

namespace quillora::ai {

class AIHeaderStatus : public QWidget {
    Q_OBJECT
public:
    explicit AIHeaderStatus(AIConnection& connection, QWidget* parent = nullptr);
    bool isConnected() const;
    // The panel's ink: "AI" is drawn in the primary at 80 %, the idle dot in the secondary at 50 %.
    static inline const QColor primaryInk{255, 255, 255};
    static inline const QColor secondaryInk{255, 255, 255, 160};

Q_SIGNALS:
    void connectedChanged(bool connected);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    QSize sizeHint() const override;

private:
    void refresh();

    AIConnection& connection_;
    QTimer poll_;
    bool connected_ = false;
};

} // namespace quillora::ai
