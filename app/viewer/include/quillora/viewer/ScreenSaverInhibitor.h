#pragma once
// Keeps the screen awake while a recording plays: org.freedesktop.ScreenSaver's Inhibit on the
// session bus while active, UnInhibit with the cookie when it ends. Calls are asynchronous; a bus
// without the service changes nothing.
#include <QObject>
#include <optional>

namespace quillora::viewer {

class ScreenSaverInhibitor final : public QObject {
public:
    ScreenSaverInhibitor();
    ~ScreenSaverInhibitor() override;
    void setActive(bool active);
    bool active() const { return wanted_; }

private:
    void sync();
    bool wanted_ = false;
    bool pending_ = false;
    std::optional<quint32> cookie_;
};

} // namespace quillora::viewer
