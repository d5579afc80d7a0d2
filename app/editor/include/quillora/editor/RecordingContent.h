#pragma once
// What the unified viewer window shows for a screen recording of the library (a poster with a
// ".recording.json" beside it): a player with its edit bar, made by the application one per shown
// entry and released when another entry replaces it.
#include <QImage>
#include <QKeyEvent>
#include <functional>
#include <optional>

class QWidget;

namespace quillora::editor {

class RecordingContent {
public:
    virtual ~RecordingContent() = default;
    // Called once, right after construction; the window takes the widget as its content.
    virtual QWidget* buildContent() = 0;
    virtual void togglePlayback() = 0;
    // Leaves trim mode; with commit the chosen trim is saved (before a save or a copy).
    virtual void endTrim(bool commit) = 0;
    virtual bool hasTranscript() const = 0;
    virtual bool isScriptVisible() const = 0;
    virtual void setScriptVisible(bool visible) = 0;
    // The recording's own keys (trim, mute, full screen, arrows); true when it took the key.
    virtual bool handleKey(const QKeyEvent& event) = 0;
    // The last edit of the recording (trim, zoom, background...) undone, or the last undone one redone.
    virtual void undoEdit(bool redo) = 0;
    // Whether there is an edit to undo (or, with redo, one to redo).
    virtual bool canUndoEdit(bool redo) const = 0;
    // Whether the recording plays now; pause() stops it where it is (nothing while paused).
    virtual bool isPlaying() const { return false; }
    virtual void pause() {}
    // The picture at the playhead at the movie's own size, as it shows; none before the player
    // has one.
    virtual std::optional<QImage> frameAtPlayhead() const { return std::nullopt; }

    std::function<void()> onUndoStateChanged; // an edit was made, undone or redone

    std::function<void()> onNavigatePrevious;
    std::function<void()> onNavigateNext;
};

} // namespace quillora::editor
