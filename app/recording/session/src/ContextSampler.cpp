#include "quillora/recording/session/ContextSampler.h"

#include "quillora/platform/Logger.h"
#include "quillora/platform/atspi/Accessibility.h"
#include "quillora/platform/desktop/OverlayWindows.h"
#include "quillora/platform/x11/WindowList.h"
#include "quillora/platform/x11/X11Connection.h"
#include "quillora/recording/session/SessionKeyTap.h"
#include "quillora/recording/session/SessionPanels.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <map>
#include <xcb/xcb.h>

namespace quillora::recording::session {

std::string manifestRoleName(const std::string& role) {
    static const std::map<std::string, std::string> names = {
        {"text", "TextField"},       {"entry", "TextField"},        {"password text", "TextField"},
        {"push button", "Button"},   {"toggle button", "Button"},   {"check box", "CheckBox"},
        {"radio button", "RadioButton"}, {"combo box", "ComboBox"}, {"menu item", "MenuItem"},
        {"link", "Link"},            {"list item", "Cell"},         {"table cell", "Cell"},
        {"slider", "Slider"},        {"spin button", "Incrementor"}, {"page tab", "RadioButton"},
        {"terminal", "TextArea"},    {"paragraph", "TextArea"},     {"document text", "TextArea"},
        {"label", "StaticText"},     {"static", "StaticText"},      {"image", "Image"},
    };
    auto found = names.find(role);
    return found == names.end() ? std::string() : found->second;
}

namespace {

class DesktopContextSampler final : public SessionContextSampler {
public:
    std::optional<recordingcore::ContextSnapshot> sample(double timestamp) override {
        recordingcore::ContextSnapshot snapshot;
        snapshot.timestamp = timestamp;
        try {
            platform::x11::X11Connection connection;
            const unsigned active = activeWindow(connection);
            if (active) {
                if (auto info = platform::x11::findWindow(connection, active)) {
                    snapshot.appName = info->className;
                    snapshot.windowTitle = info->title;
                }
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (auto focus = platform::atspi::focusedElement()) {
            // The role alone: what a control holds is never read (a password field's least of all).
            const std::string name = manifestRoleName(focus->role);
            if (!name.empty()) snapshot.focusedElement = name;
        }
        return snapshot;
    }

private:
    static unsigned activeWindow(const platform::x11::X11Connection& connection) {
        xcb_connection_t* c = connection.get();
        const char* name = "_NET_ACTIVE_WINDOW";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        if (!atom) return 0;
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, connection.rootWindow(), atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::free(atom);
        unsigned window = 0;
        if (reply && xcb_get_property_value_length(reply) >= 4) window = *static_cast<std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return window;
    }
};

// A click on a window chooses it; Esc or a click outside every window cancels.
class PickerPanel final : public QWidget {
public:
    std::function<void(std::optional<PickedWindow>)> onAnswer;
    std::vector<platform::x11::WindowInfo> windows;
    std::optional<platform::x11::WindowInfo> hovered;

    explicit PickerPanel(QScreen* screen) {
        preparePanel(this, PanelLevel::indicator, true);
        setObjectName("quillora.recording.picker");
        setGeometry(screen->geometry());
        setMouseTracking(true);
        setCursor(Qt::CrossCursor);
        try {
            platform::x11::X11Connection connection;
            for (auto& w : platform::x11::listWindows(connection))
                if (w.mapped && w.frame.width > 1 && w.frame.height > 1) windows.push_back(w);
        } catch (const std::exception&) {
        }
    }

    std::optional<platform::x11::WindowInfo> windowAt(QPointF global) const {
        const double scale = devicePixelRatioF();
        const double x = global.x() * scale, y = global.y() * scale;
        for (const auto& w : windows) // front to back
            if (x >= w.frame.x && y >= w.frame.y && x < w.frame.x + w.frame.width && y < w.frame.y + w.frame.height) return w;
        return std::nullopt;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0, 0, 0, compositingAvailable() ? 40 : 0));
        if (!hovered) return;
        const double scale = devicePixelRatioF();
        const QRectF r(hovered->frame.x / scale - geometry().x(), hovered->frame.y / scale - geometry().y(),
                       hovered->frame.width / scale, hovered->frame.height / scale);
        p.setPen(QPen(palette().color(QPalette::Highlight), 3));
        p.setBrush(QColor(90, 150, 255, 50));
        p.drawRect(r.adjusted(1.5, 1.5, -1.5, -1.5));
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        auto w = windowAt(e->globalPosition());
        if ((w ? w->id : 0) != (hovered ? hovered->id : 0)) {
            hovered = w;
            reshape();
            update();
        }
    }

public:
    void reshape() {
        QRegion visible;
        if (hovered) {
            const double scale = devicePixelRatioF();
            const QRect r = QRectF(hovered->frame.x / scale - geometry().x(), hovered->frame.y / scale - geometry().y(),
                                   hovered->frame.width / scale, hovered->frame.height / scale)
                                .toAlignedRect();
            visible = QRegion(r).subtracted(QRegion(r.adjusted(3, 3, -3, -3)));
        }
        shapeToContent(this, visible);
        platform::desktop::setClickThrough(this, false);
    }
    void mouseReleaseEvent(QMouseEvent* e) override {
        auto w = windowAt(e->globalPosition());
        std::optional<PickedWindow> result;
        if (w) {
            const platform::x11::Rect& f = w->frame;
            result = PickedWindow{w->id, QRectF(f.x, f.y, f.width, f.height), screen()};
        }
        if (onAnswer) onAnswer(result);
    }
};

class DesktopWindowPicker final : public SessionWindowPicker {
public:
    ~DesktopWindowPicker() override {
        escape_.reset();
        if (panel_) delete panel_.data();
    }
    void pick(std::function<void(std::optional<PickedWindow>)> done) override {
        done_ = std::move(done);
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen) {
            finish();
            return;
        }
        auto* panel = new PickerPanel(screen);
        panel->reshape();
        panel->onAnswer = [this](std::optional<PickedWindow> result) {
            QTimer::singleShot(0, panel_.data(), [this, result] { answer(result); });
        };
        panel->show();
        markPanel(panel, true);
        panel->raise();
        panel_ = panel;
        escape_ = SessionKeyTap::install({keyCodeEscape}, [this](int) { finish(); });
        static const platform::Logger log("com.quillora.recording", "window-picker");
        log.info("Window picker presented");
    }
    void finish() override { answer(std::nullopt); }

private:
    void answer(std::optional<PickedWindow> result) {
        escape_.reset();
        if (panel_) {
            panel_->hide();
            panel_->deleteLater();
            panel_ = nullptr;
        }
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(result);
    }
    QPointer<PickerPanel> panel_;
    std::function<void(std::optional<PickedWindow>)> done_;
    std::shared_ptr<SessionKeyTap> escape_;
};

} // namespace

std::unique_ptr<SessionContextSampler> makeContextSampler() { return std::make_unique<DesktopContextSampler>(); }
std::unique_ptr<SessionWindowPicker> makeWindowPicker() { return std::make_unique<DesktopWindowPicker>(); }

} // namespace quillora::recording::session
