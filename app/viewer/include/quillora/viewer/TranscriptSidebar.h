#pragma once
// The transcript panel of the recording viewer: a search field and a copy button above the karaoke
// transcript, whose words light up as playback reaches them, whose pause dots fade in during long
// silences, which follows the spoken paragraph unless the user scrolled it, and where a click on a
// word seeks to it. Text ranges are UTF-16 positions of the document.
#include "quillora/recordingcore/TranscriptParagraphs.h"
#include "quillora/recordingcore/ViewerState.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QVariantAnimation>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace quillora::viewer {

class KaraokeTextView final : public QTextEdit {
public:
    struct WordRef {
        int location = 0, length = 0;
        double startTime = 0;
        int paragraphIndex = 0;
    };
    struct DotRef {
        int location = 0, length = 0;
        double fadeInAt = 0, fadeOutAt = 0;
    };
    struct ParagraphAnchor {
        int charIndex = 0;
        double startTime = 0;
    };

    explicit KaraokeTextView(QWidget* parent = nullptr);
    void setContent(const std::vector<recordingcore::TranscriptParagraph>& paragraphs,
                    const std::vector<recordingcore::InterParagraphGap>& gaps, const QString& query, double time);
    void updatePlayback(bool playing, double time);
    void resumeAutoScroll();
    // Brings the paragraph being spoken to a fifth of the way down; animated, it glides there over
    // 0.45 s, easing out.
    void scrollToActiveParagraph(bool animated = false);
    bool isScrolling() const;
    std::function<void(double)> onSeek;
    std::function<void(bool)> onAutoScrollSuspendChange;

    const std::vector<WordRef>& wordRefs() const { return words_; }
    const std::vector<DotRef>& dotRefs() const { return dots_; }
    int spokenCount() const { return spoken_; }
    bool autoScrollSuspended() const { return suspended_; }
    // Opacity of the text at a UTF-16 position (for tests).
    double opacityAt(int position) const;
    bool highlightedAt(int position) const;
    static QString signature(const std::vector<recordingcore::TranscriptParagraph>& paragraphs,
                             const std::vector<recordingcore::InterParagraphGap>& gaps);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void setOpacity(int location, int length, double opacity);
    void applySearchHighlight(const QString& query);
    int countSpoken(double t) const;
    int activeParagraph(double t) const;
    void animationTick();
    void suspend();
    void userScrolled();
    QVariantAnimation* glide_ = nullptr;

    std::vector<WordRef> words_;
    std::vector<DotRef> dots_;
    std::vector<ParagraphAnchor> anchors_;
    std::vector<double> dotAlphas_;
    struct WordFade {
        int index;
        qint64 startedAt;
    };
    struct DotFade {
        int index;
        double from, to;
        qint64 startedAt;
    };
    std::vector<WordFade> wordFades_;
    std::vector<DotFade> dotFades_;
    int spoken_ = 0;
    int lastActive_ = -1;
    QString signature_;
    QString lastQuery_;
    bool suspended_ = false;
    bool programmatic_ = false;
    QTimer ticker_;
    QTimer resumeTimer_;
};

// "Jump to current": a capsule with a drawn arrow to a line and its words, a faint outline and a
// soft shadow. It comes in from the bottom edge of the transcript while fading in, and leaves the
// same way (0.18 s, easing out).
class JumpButton final : public QAbstractButton {
public:
    explicit JumpButton(QWidget* parent = nullptr);
    // Shows or hides the button with its transition.
    void reveal(bool shown);
    bool isRevealed() const { return shown_; }
    // 0 hidden, 1 shown, in between while it comes or goes.
    double revealLevel() const { return level_; }
    // Where the button rests while shown: its capsule's bottom-right corner this far from the
    // parent's bottom-right corner.
    static constexpr int edgeInset = 14;
    QSize sizeHint() const override;
    void place();

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& at) const override;

private:
    QRectF capsule() const;
    QVariantAnimation* transition_ = nullptr;
    double level_ = 0;
    bool shown_ = false;
};

// "No speech captured" under a drawn waveform with a stroke through it, centred in the transcript.
class EmptyTranscriptNote final : public QWidget {
public:
    explicit EmptyTranscriptNote(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

class TranscriptSidebar final : public QWidget {
public:
    TranscriptSidebar(recordingcore::PlaybackState& state, QWidget* parent = nullptr);
    std::function<void(double movieTime)> onSelect;
    // The paragraphs or the query changed.
    void refresh();
    void setCurrentTime(double movieTime);
    void copyScript();
    QLineEdit* searchField() const { return search_; }
    KaraokeTextView* textView() const { return text_; }
    QPushButton* copyButton() const { return copy_; }
    JumpButton* jumpButton() const { return jump_; }
    QWidget* emptyNote() const { return empty_; }
    // How many times "Jump to current" was asked for (each asks the transcript to follow again).
    int jumpRequest() const { return jumpRequest_; }
    void requestJump();

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    recordingcore::PlaybackState& state_;
    QLineEdit* search_ = nullptr;
    QPushButton* copy_ = nullptr;
    JumpButton* jump_ = nullptr;
    EmptyTranscriptNote* empty_ = nullptr;
    KaraokeTextView* text_ = nullptr;
    int jumpRequest_ = 0;
};

} // namespace quillora::viewer
