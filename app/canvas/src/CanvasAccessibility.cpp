#include "quillora/canvas/CanvasAccessibility.h"

#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/canvas/CanvasAccessibilityActions.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <algorithm>
#include <map>
#include <memory>

namespace quillora::canvas {

namespace {

// One annotation as an accessibility element. Every answer is looked up from the canvas by id at
// the moment it is asked; a deleted or cropped-away annotation answers nothing. Its actions are
// the platform's press (select) followed by the custom actions of the element.
class AnnotationElement final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    AnnotationElement(AnnotationCanvasWidget* canvas, const Uuid& id) : canvas_(canvas), id_(id) {}

    std::optional<AnnotationAccessibility> resolved() const {
        if (!canvas_) return std::nullopt;
        for (auto& e : canvas_->controller().accessibilityChildren())
            if (e.id == id_) return e;
        return std::nullopt;
    }

    bool isValid() const override { return true; }
    QObject* object() const override { return &identity_; }
    void setIdentifier(const std::string& identifier) { identity_.setObjectName(QString::fromStdString(identifier)); }
    // The canvas is going away: every later answer is empty.
    void detach() { canvas_ = nullptr; }
    QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return canvas_ ? QAccessible::queryAccessibleInterface(canvas_) : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        auto e = resolved();
        if (t == QAccessible::Help)
            return e && e->role == "button" ? "Select to move with arrow keys or use the annotation controls."
                                            : "Use Undo to remove the most recent annotation.";
        if (t == QAccessible::Name && e) return QString::fromStdString(e->label);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    // --- actions --------------------------------------------------------------------------------
    QStringList actionNames() const override {
        if (!canvas_) return {};
        auto custom = accessibilityActionNames(canvas_->controller(), id_);
        if (custom.empty()) return {};
        QStringList names{pressAction()};
        for (const auto& n : custom) names << QString::fromStdString(n);
        return names;
    }
    QString localizedActionName(const QString& name) const override {
        return name == pressAction() ? QAccessibleActionInterface::localizedActionName(name) : name;
    }
    QString localizedActionDescription(const QString& name) const override { return localizedActionName(name); }
    void doAction(const QString& name) override {
        QPointer<AnnotationCanvasWidget> canvas = canvas_;
        if (!canvas) return;
        if (name == pressAction()) canvas->controller().accessibilityPress(id_);
        else performAccessibilityAction(canvas->controller(), id_, name.toStdString());
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    QRect rect() const override {
        auto e = resolved();
        if (!e || !canvas_) return {};
        QPointF a = canvas_->toViewport(e->frame.origin);
        QPointF b = canvas_->toViewport(Point{e->frame.maxX(), e->frame.maxY()});
        QRect local = QRectF(a, b).normalized().toAlignedRect();
        return QRect(canvas_->viewport()->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override {
        auto e = resolved();
        return e && e->role == "button" ? QAccessible::Button : QAccessible::Graphic;
    }
    QAccessible::State state() const override {
        QAccessible::State s;
        auto e = resolved();
        if (!e) {
            s.invisible = true;
            return s;
        }
        s.selectable = e->role == "button";
        s.selected = e->selected;
        return s;
    }
private:
    QPointer<AnnotationCanvasWidget> canvas_;
    Uuid id_;
    mutable QObject identity_;
};

class CanvasAccessible final : public QAccessibleWidget {
public:
    explicit CanvasAccessible(AnnotationCanvasWidget* canvas) : QAccessibleWidget(canvas, QAccessible::Grouping), canvas_(canvas) {}
    ~CanvasAccessible() override {
        // At application exit Qt's cache may have deleted the elements already.
        for (auto& [id, element] : elements_)
            if (auto* iface = QAccessible::accessibleInterface(element)) {
                static_cast<AnnotationElement*>(iface)->detach();
                QAccessible::deleteAccessibleInterface(element);
            }
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QString::fromStdString(canvas_->controller().accessibilityLabel());
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return int(annotationChildren().size()) + QAccessibleWidget::childCount(); }
    QAccessibleInterface* child(int index) const override {
        auto list = annotationChildren();
        if (index < 0) return nullptr;
        if (index < int(list.size())) return list[size_t(index)];
        return QAccessibleWidget::child(index - int(list.size()));
    }
    // Notifications are posted only once an assistive client has asked for the children.
    bool hasElements() const { return !elements_.empty(); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        auto list = annotationChildren();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i] == child) return int(i);
        int own = QAccessibleWidget::indexOfChild(child);
        return own < 0 ? -1 : own + int(list.size());
    }

private:
    // The elements of the visible annotations in drawing order, reused per id while the annotation
    // exists so an assistive client keeps its place; elements of deleted annotations are dropped.
    std::vector<QAccessibleInterface*> annotationChildren() const {
        auto children = canvas_->controller().accessibilityChildren();
        const auto& all = canvas_->controller().annotations();
        for (auto it = elements_.begin(); it != elements_.end();) {
            bool exists = std::any_of(all.begin(), all.end(), [&](auto& a) { return a->id() == it->first; });
            if (exists) {
                ++it;
                continue;
            }
            if (auto* iface = QAccessible::accessibleInterface(it->second)) {
                static_cast<AnnotationElement*>(iface)->detach();
                QAccessible::deleteAccessibleInterface(it->second);
            }
            it = elements_.erase(it);
        }
        std::vector<QAccessibleInterface*> out;
        for (auto& e : children) {
            auto found = elements_.find(e.id);
            QAccessibleInterface* element = found == elements_.end() ? nullptr : QAccessible::accessibleInterface(found->second);
            if (!element) {
                auto* made = new AnnotationElement(canvas_, e.id);
                made->setIdentifier(e.identifier);
                element = made;
                elements_[e.id] = QAccessible::registerAccessibleInterface(element); // Qt's cache owns it
            }
            out.push_back(element);
        }
        return out;
    }

    AnnotationCanvasWidget* canvas_;
    mutable std::map<Uuid, QAccessible::Id> elements_;
};

QAccessibleInterface* canvasFactory(const QString&, QObject* object) {
    if (auto canvas = dynamic_cast<AnnotationCanvasWidget*>(object)) return new CanvasAccessible(canvas);
    return nullptr;
}

} // namespace

void postCanvasAccessibilityNotice(AnnotationCanvasWidget* canvas, CanvasHost::Notice notice) {
    if (!canvas || !QAccessible::isActive()) return;
    auto* iface = dynamic_cast<CanvasAccessible*>(QAccessible::queryAccessibleInterface(canvas));
    if (!iface || !iface->hasElements()) return;
    QAccessibleEvent event(canvas, notice == CanvasHost::Notice::selectedChildrenChanged ? QAccessible::SelectionWithin
                                                                                         : QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
}

// The canvas's notices become platform accessibility events.
void AnnotationCanvasWidget::accessibilityNotice(Notice notice) { postCanvasAccessibilityNotice(this, notice); }

void installCanvasAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(canvasFactory);
        return true;
    }();
    (void)installed;
}

} // namespace quillora::canvas
