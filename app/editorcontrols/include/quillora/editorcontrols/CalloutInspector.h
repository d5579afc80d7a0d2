#pragma once
// The floating bar beside a selected note: text size (S, M, L), mode (Callout, Note, Text) and
// alignment. It mirrors the note through CalloutInspectorState and reports presses through three
// callbacks; the canvas owns the state, places the container and applies the changes.
#include "quillora/editor/AnnotationTypes.h"
#include "quillora/editor/CalloutAnnotation.h"
#include "quillora/editorcontrols/ControlStyles.h"

#include <QObject>
#include <QSizeF>
#include <QWidget>

#include <functional>

namespace quillora::editorcontrols {

enum class CalloutMode { bubble, note, text };
QString toString(CalloutMode mode);
editor::CalloutShape calloutShapeFor(CalloutMode mode);

class CalloutInspectorState final : public QObject {
    Q_OBJECT
public:
    editor::CalloutFontTier fontTier() const { return fontTier_; }
    CalloutMode mode() const { return mode_; }
    editor::NoteAlignment alignment() const { return alignment_; }
    bool showsLegacyCallout() const { return showsLegacyCallout_; }
    bool usesTwoRows() const { return usesTwoRows_; }
    void setFontTier(editor::CalloutFontTier v);
    void setMode(CalloutMode v);
    void setAlignment(editor::NoteAlignment v);
    void setShowsLegacyCallout(bool v);

    QSizeF preferredSize() const;
    void syncFromCallout(const editor::CalloutAnnotation& note);
    // Two rows below 412 pt (354 without the Callout button); changes only when the answer does.
    void updateRows(double availableWidth);

Q_SIGNALS:
    void changed();

private:
    editor::CalloutFontTier fontTier_ = editor::CalloutFontTier::medium;
    CalloutMode mode_ = CalloutMode::note;
    editor::NoteAlignment alignment_ = editor::NoteAlignment::left;
    bool showsLegacyCallout_ = false;
    bool usesTwoRows_ = false;
};

class CalloutInspectorView final : public QWidget {
    Q_OBJECT
public:
    CalloutInspectorView(CalloutInspectorState* state, std::function<void(editor::CalloutFontTier)> onTierChange,
                         std::function<void(CalloutMode)> onModeChange,
                         std::function<void(editor::NoteAlignment)> onAlignmentChange, QWidget* parent = nullptr);
    // The button with an accessibility identifier such as "inspector.size.small", or null.
    StyledButton* button(const QString& identifier) const;
    QList<StyledButton*> buttons() const { return buttons_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void rebuild();
    CalloutInspectorState* state_;
    std::function<void(editor::CalloutFontTier)> onTierChange_;
    std::function<void(CalloutMode)> onModeChange_;
    std::function<void(editor::NoteAlignment)> onAlignmentChange_;
    QList<StyledButton*> buttons_;
    QList<QRectF> separators_;
};

// The container the canvas places in its chrome overlay; starts hidden and keeps the view on its bounds.
class CalloutInspectorContainer final : public QWidget {
    Q_OBJECT
public:
    CalloutInspectorContainer(CalloutInspectorState* state, std::function<void(editor::CalloutFontTier)> onTierChange,
                              std::function<void(CalloutMode)> onModeChange,
                              std::function<void(editor::NoteAlignment)> onAlignmentChange, QWidget* parent = nullptr);
    CalloutInspectorView* hostingView() const { return view_; }
    CalloutInspectorState* state() const { return state_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    CalloutInspectorState* state_;
    CalloutInspectorView* view_;
};

} // namespace quillora::editorcontrols
