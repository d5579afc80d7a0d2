#include "quillora/viewer/TranscriptSidebar.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPolygonF>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>

namespace quillora::viewer {

using recordingcore::InterParagraphGap;
using recordingcore::TranscriptParagraph;

namespace {
constexpr double spokenLead = 0.04;

// The ease-out of the transcript's movements: quick at first, settling gently.
QEasingCurve easeOut() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}
constexpr double unspokenOpacity = 0.45;

QTextCharFormat wordFormat() {
    QTextCharFormat f;
    QFont font = QApplication::font();
    font.setPointSizeF(16);
    f.setFont(font);
    f.setForeground(QColor::fromRgbF(1, 1, 1, float(unspokenOpacity)));
    return f;
}

QTextCharFormat dotFormat() {
    QTextCharFormat f;
    QFont font = QApplication::font();
    font.setPointSizeF(22);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    f.setFont(font);
    f.setForeground(QColor::fromRgbF(1, 1, 1, 0));
    return f;
}
} // namespace

KaraokeTextView::KaraokeTextView(QWidget* parent) : QTextEdit(parent) {
    setObjectName("karaokeTranscript");
    setReadOnly(true);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setFrameStyle(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    setStyleSheet("QTextEdit { background: transparent; }");
    document()->setDocumentMargin(20);
    setViewportMargins(4, 0, 4, 0);
    ticker_.setInterval(1000 / 60);
    connect(&ticker_, &QTimer::timeout, this, [this] { animationTick(); });
    resumeTimer_.setSingleShot(true);
    resumeTimer_.setInterval(2500);
    connect(&resumeTimer_, &QTimer::timeout, this, [this] {
        if (suspended_) {
            suspended_ = false;
            if (onAutoScrollSuspendChange) onAutoScrollSuspendChange(false);
        }
    });
    // Following the spoken paragraph glides there; the glide is the view's own scrolling, never
    // taken for the user's.
    glide_ = new QVariantAnimation(this);
    glide_->setDuration(450);
    glide_->setEasingCurve(easeOut());
    connect(glide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        if (glide_->state() != QAbstractAnimation::Running) return;
        programmatic_ = true;
        verticalScrollBar()->setValue(int(std::lround(v.toDouble())));
    });
    connect(glide_, &QVariantAnimation::finished, this, [this] { programmatic_ = false; });
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (programmatic_) return;
        userScrolled();
    });
    // A drag of the scroll bar is the user's too, and takes over from a glide.
    connect(verticalScrollBar(), &QScrollBar::sliderPressed, this, [this] { userScrolled(); });
}

void KaraokeTextView::userScrolled() {
    if (glide_->state() == QAbstractAnimation::Running) glide_->stop();
    programmatic_ = false;
    suspend();
    resumeTimer_.start();
}

bool KaraokeTextView::isScrolling() const { return glide_->state() == QAbstractAnimation::Running; }

QString KaraokeTextView::signature(const std::vector<TranscriptParagraph>& paragraphs, const std::vector<InterParagraphGap>& gaps) {
    size_t words = 0;
    for (const auto& p : paragraphs) words += p.words.size();
    const double end = !paragraphs.empty() && !paragraphs.back().words.empty() ? paragraphs.back().words.back().end : 0;
    return QString("%1:%2:%3:%4").arg(paragraphs.size()).arg(words).arg(gaps.size()).arg(QString::asprintf("%.3f", end));
}

void KaraokeTextView::setOpacity(int location, int length, double opacity) {
    if (location + length > document()->characterCount()) return;
    QTextCursor c(document());
    c.setPosition(location);
    c.setPosition(location + length, QTextCursor::KeepAnchor);
    QTextCharFormat f;
    f.setForeground(QColor::fromRgbF(1, 1, 1, float(opacity)));
    c.mergeCharFormat(f);
}

double KaraokeTextView::opacityAt(int position) const {
    QTextCursor c(document());
    c.setPosition(position + 1);
    return c.charFormat().foreground().color().alphaF();
}

bool KaraokeTextView::highlightedAt(int position) const {
    QTextCursor c(document());
    c.setPosition(position + 1);
    return c.charFormat().background().style() != Qt::NoBrush;
}

int KaraokeTextView::countSpoken(double t) const {
    for (size_t i = 0; i < words_.size(); ++i)
        if (words_[i].startTime > t + spokenLead) return int(i);
    return int(words_.size());
}

int KaraokeTextView::activeParagraph(double t) const {
    int active = -1;
    for (size_t i = 0; i < anchors_.size(); ++i)
        if (anchors_[i].startTime <= t) active = int(i);
    return active;
}

void KaraokeTextView::setContent(const std::vector<TranscriptParagraph>& paragraphs, const std::vector<InterParagraphGap>& gaps,
                                 const QString& query, double t) {
    const QString sig = signature(paragraphs, gaps);
    if (sig == signature_ && query == lastQuery_) return;
    if (sig != signature_) {
        signature_ = sig;
        wordFades_.clear();
        dotFades_.clear();
        ticker_.stop();
        words_.clear();
        dots_.clear();
        anchors_.clear();
        std::map<int, InterParagraphGap> byId;
        for (const auto& g : gaps) byId[g.id] = g;
        document()->clear();
        QTextCursor c(document());
        const QTextCharFormat wf = wordFormat(), df = dotFormat();
        QTextBlockFormat bf;
        bf.setLineHeight(4, QTextBlockFormat::LineDistanceHeight);
        bf.setBottomMargin(4);
        c.setBlockFormat(bf);
        auto length = [&] { return c.position(); };
        for (size_t i = 0; i < paragraphs.size(); ++i) {
            const auto& p = paragraphs[i];
            anchors_.push_back({length(), p.words.empty() ? 0.0 : p.words.front().start});
            for (size_t k = 0; k < p.words.size(); ++k) {
                if (k > 0) c.insertText(" ", wf);
                const QString text = QString::fromStdString(p.words[k].text);
                const int at = length();
                c.insertText(text, wf);
                words_.push_back({at, int(text.size()), p.words[k].start, int(i)});
            }
            if (i + 1 == paragraphs.size()) break;
            if (auto g = byId.find(int(i)); g != byId.end()) {
                c.insertBlock(bf, wf);
                const QString parts[3] = {"•   ", "•   ", "•"};
                for (int k = 0; k < 3; ++k) {
                    const int at = length();
                    c.insertText(parts[k], df);
                    const double span = g->second.endTime - g->second.startTime;
                    dots_.push_back({at, int(parts[k].size()), g->second.startTime + span / 3 * k,
                                     std::max(g->second.startTime, g->second.endTime - 0.15)});
                }
                c.insertBlock(bf, wf);
            } else {
                c.insertBlock(bf, wf);
                c.insertBlock(bf, wf);
            }
        }
        dotAlphas_.assign(dots_.size(), 0.0);
        spoken_ = countSpoken(t);
        for (int i = 0; i < spoken_; ++i) setOpacity(words_[i].location, words_[i].length, 1.0);
        lastActive_ = activeParagraph(t);
        scrollToActiveParagraph();
        for (size_t i = 0; i < dots_.size(); ++i) {
            const double target = dots_[i].fadeInAt <= t && t < dots_[i].fadeOutAt ? 1 : 0;
            dotAlphas_[i] = target;
            setOpacity(dots_[i].location, dots_[i].length, target);
        }
    }
    lastQuery_ = query;
    applySearchHighlight(query);
}

void KaraokeTextView::applySearchHighlight(const QString& rawQuery) {
    QString query = rawQuery;
    while (!query.isEmpty() && (query.front() == ' ' || query.front() == '\t')) query.remove(0, 1);
    while (!query.isEmpty() && (query.back() == ' ' || query.back() == '\t')) query.chop(1);
    QTextCursor all(document());
    all.select(QTextCursor::Document);
    QTextCharFormat clear;
    clear.setBackground(Qt::NoBrush);
    all.mergeCharFormat(clear);
    if (query.isEmpty()) return;
    const QString text = document()->toPlainText();
    QTextCharFormat hit;
    QColor yellow(255, 204, 0);
    yellow.setAlphaF(0.32f);
    hit.setBackground(yellow);
    for (int at = text.indexOf(query, 0, Qt::CaseInsensitive); at >= 0;
         at = text.indexOf(query, at + std::max<int>(int(query.size()), 1), Qt::CaseInsensitive)) {
        QTextCursor c(document());
        c.setPosition(at);
        c.setPosition(at + int(query.size()), QTextCursor::KeepAnchor);
        c.mergeCharFormat(hit);
    }
}

void KaraokeTextView::updatePlayback(bool playing, double t) {
    const int count = countSpoken(t);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (count > spoken_) {
        for (int i = spoken_; i < count; ++i) wordFades_.push_back({i, now});
        spoken_ = count;
        if (!ticker_.isActive()) ticker_.start();
    } else if (count < spoken_) {
        for (int i = count; i < spoken_; ++i) setOpacity(words_[i].location, words_[i].length, unspokenOpacity);
        std::erase_if(wordFades_, [count](const WordFade& f) { return f.index >= count; });
        spoken_ = count;
        if (wordFades_.empty() && dotFades_.empty()) ticker_.stop();
    }
    for (size_t i = 0; i < dots_.size(); ++i) {
        const double target = dots_[i].fadeInAt <= t && t < dots_[i].fadeOutAt ? 1 : 0;
        if (std::abs(target - dotAlphas_[i]) > 0.001) {
            std::erase_if(dotFades_, [i](const DotFade& f) { return f.index == int(i); });
            dotFades_.push_back({int(i), dotAlphas_[i], target, now});
            if (!ticker_.isActive()) ticker_.start();
        }
    }
    const int active = activeParagraph(t);
    if (active != lastActive_) {
        lastActive_ = active;
        if (playing && !suspended_) scrollToActiveParagraph(true);
    }
}

void KaraokeTextView::animationTick() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::erase_if(wordFades_, [&](const WordFade& f) {
        if (f.index >= int(words_.size())) return true;
        const double p = (now - f.startedAt) / 1000.0 / 0.18;
        const double e = 1 - std::pow(1 - std::min(p, 1.0), 3);
        setOpacity(words_[f.index].location, words_[f.index].length, unspokenOpacity + (1 - unspokenOpacity) * e);
        return p >= 1;
    });
    std::erase_if(dotFades_, [&](const DotFade& f) {
        if (f.index >= int(dots_.size())) return true;
        const double p = (now - f.startedAt) / 1000.0 / (f.from < f.to ? 0.25 : 0.15);
        const double a = f.from + (f.to - f.from) * (1 - std::pow(1 - std::min(p, 1.0), 3));
        dotAlphas_[f.index] = a;
        setOpacity(dots_[f.index].location, dots_[f.index].length, a);
        return p >= 1;
    });
    if (wordFades_.empty() && dotFades_.empty()) ticker_.stop();
}

void KaraokeTextView::scrollToActiveParagraph(bool animated) {
    if (lastActive_ < 0 || lastActive_ >= int(anchors_.size())) return;
    QTextCursor c(document());
    c.setPosition(anchors_[lastActive_].charIndex);
    const int top = cursorRect(c).top() + verticalScrollBar()->value();
    const int visible = viewport()->height();
    const int target = std::clamp(int(top - 0.2 * visible), 0, verticalScrollBar()->maximum());
    glide_->stop();
    if (!animated || target == verticalScrollBar()->value()) {
        programmatic_ = true;
        verticalScrollBar()->setValue(target);
        programmatic_ = false;
        return;
    }
    programmatic_ = true;
    glide_->setStartValue(double(verticalScrollBar()->value()));
    glide_->setEndValue(double(target));
    glide_->start();
}

void KaraokeTextView::suspend() {
    resumeTimer_.stop();
    if (!suspended_) {
        suspended_ = true;
        if (onAutoScrollSuspendChange) onAutoScrollSuspendChange(true);
    }
}

void KaraokeTextView::resumeAutoScroll() {
    resumeTimer_.stop();
    if (suspended_) {
        suspended_ = false;
        if (onAutoScrollSuspendChange) onAutoScrollSuspendChange(false);
    }
}

void KaraokeTextView::wheelEvent(QWheelEvent* event) {
    // The wheel takes over at once, also from a glide under way (whose own moves are not the user's).
    userScrolled();
    QTextEdit::wheelEvent(event);
}

void KaraokeTextView::mousePressEvent(QMouseEvent* event) {
    if (words_.empty()) return QTextEdit::mousePressEvent(event);
    const int index = cursorForPosition(event->position().toPoint()).position();
    const WordRef* best = nullptr;
    for (const auto& w : words_)
        if (index >= w.location && index < w.location + w.length) best = &w;
    if (!best) {
        int bestDistance = 0;
        for (const auto& w : words_) {
            const int middle = w.location + w.length / 2;
            const int d = std::abs(middle - index);
            if (!best || d < bestDistance) {
                best = &w;
                bestDistance = d;
            }
        }
    }
    if (onSeek) onSeek(best->startTime);
    resumeAutoScroll();
}

// ---- sidebar --------------------------------------------------------------------------------------

namespace {
// Two overlapping pages, the usual picture of "copy", in white at `opacity`.
QIcon copyIcon(double opacity) {
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(opacity);
    QPen pen(Qt::white, 1.3);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(2.5, 2.5, 8.5, 8.5), 2, 2);
    // The front page hides the back one's corner.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(5.5, 5.5, 8.5, 8.5), 2, 2);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(5.5, 5.5, 8.5, 8.5), 2, 2);
    return QIcon(pixmap);
}

QFont sidebarFont(double points, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPointSizeF(points);
    f.setWeight(weight);
    return f;
}

constexpr int shadowMargin = 10; // room around the jump button's capsule for its shadow
} // namespace

JumpButton::JumpButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("jumpToCurrent");
    setText("Jump to current");
    setToolTip("Jump to current");
    setAccessibleName("Jump to current");
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
    transition_ = new QVariantAnimation(this);
    transition_->setDuration(180);
    transition_->setEasingCurve(easeOut());
    connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        level_ = v.toDouble();
        place();
        update();
    });
    connect(transition_, &QVariantAnimation::finished, this, [this] {
        if (!shown_) hide();
    });
    resize(sizeHint());
    hide();
}

QSize JumpButton::sizeHint() const {
    const QFontMetricsF m(sidebarFont(11, QFont::Medium));
    const double w = 12 + 10 + 6 + m.horizontalAdvance(text()) + 12;
    const double h = 7 + std::max(m.height(), 10.0) + 7;
    return QSize(int(std::ceil(w)) + 2 * shadowMargin, int(std::ceil(h)) + 2 * shadowMargin);
}

QRectF JumpButton::capsule() const {
    return QRectF(rect()).adjusted(shadowMargin, shadowMargin, -shadowMargin, -shadowMargin);
}

bool JumpButton::hitButton(const QPoint& at) const { return level_ > 0.5 && capsule().contains(at); }

void JumpButton::place() {
    if (!parentWidget()) return;
    const QSize size = sizeHint();
    if (this->size() != size) resize(size);
    const QRectF c = capsule();
    // At rest the capsule's corner is 14 from the parent's bottom-right corner; coming in, it starts
    // just below the bottom edge.
    const double restY = parentWidget()->height() - edgeInset - shadowMargin - c.height();
    const double travel = c.height() + edgeInset + shadowMargin;
    move(int(std::lround(parentWidget()->width() - edgeInset - shadowMargin - c.width())),
         int(std::lround(restY + (1 - level_) * travel)));
}

void JumpButton::reveal(bool shown) {
    if (shown == shown_) return;
    shown_ = shown;
    if (shown) {
        place();
        show();
        raise();
    }
    transition_->stop();
    transition_->setStartValue(level_);
    transition_->setEndValue(shown ? 1.0 : 0.0);
    transition_->start();
}

void JumpButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(level_);
    const QRectF c = capsule();
    const double radius = c.height() / 2;
    // Shadow: black at 0.35, blurred over 8 points, 2 points down.
    for (int ring = 8; ring >= 1; --ring) {
        QPainterPath halo;
        const QRectF r = c.translated(0, 2).adjusted(-ring, -ring, ring, ring);
        halo.addRoundedRect(r, radius + ring, radius + ring);
        p.fillPath(halo, QColor::fromRgbF(0, 0, 0, float(0.35 / 8 * (1 - (ring - 1) / 8.0))));
    }
    QPainterPath shape;
    shape.addRoundedRect(c, radius, radius);
    // The capsule hides its own shadow, then takes its faint white fill and outline.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.fillPath(shape, Qt::black);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.fillPath(shape, QColor::fromRgbF(1, 1, 1, isDown() ? 0.22f : 0.15f));
    p.strokePath(shape, QPen(QColor::fromRgbF(1, 1, 1, 0.18f), 0.5));
    // An arrow down to a line, drawn (10 points, semibold), then the words.
    const QRectF symbol(c.left() + 12, c.center().y() - 5, 10, 10);
    QPen pen(Qt::white, 1.4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    const double x = symbol.center().x();
    p.drawLine(QPointF(x, symbol.top()), QPointF(x, symbol.top() + 6.5));
    p.drawPolyline(QPolygonF{QPointF(x - 3, symbol.top() + 3.8), QPointF(x, symbol.top() + 6.8), QPointF(x + 3, symbol.top() + 3.8)});
    p.drawLine(QPointF(symbol.left() + 1, symbol.bottom()), QPointF(symbol.right() - 1, symbol.bottom()));
    p.setFont(sidebarFont(11, QFont::Medium));
    p.setPen(Qt::white);
    p.drawText(QRectF(symbol.right() + 6, c.top(), c.right() - 12 - symbol.right() - 6 + 1, c.height()),
               Qt::AlignVCenter | Qt::AlignLeft, text());
}

EmptyTranscriptNote::EmptyTranscriptNote(QWidget* parent) : QWidget(parent) {
    setObjectName("noSpeech");
    setAccessibleName("No speech captured");
    // Clicks go on to the transcript below, which has no words to seek to.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void EmptyTranscriptNote::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = sidebarFont(12, QFont::Medium);
    const QFontMetricsF m(font);
    const double symbol = 18, spacing = 6;
    const double total = symbol + spacing + m.height();
    const double top = (height() - total) / 2;
    // A waveform (five bars) with a stroke through it, 18 points, white at 0.3.
    const QRectF box(width() / 2.0 - symbol / 2, top, symbol, symbol);
    const QColor ink = QColor::fromRgbF(1, 1, 1, 0.3f);
    QPen bar(ink, 1.8);
    bar.setCapStyle(Qt::RoundCap);
    p.setPen(bar);
    const double heights[] = {0.35, 0.7, 1.0, 0.6, 0.3};
    for (int i = 0; i < 5; ++i) {
        const double x = box.left() + 2 + i * (box.width() - 4) / 4;
        const double h = heights[i] * (box.height() - 4);
        p.drawLine(QPointF(x, box.center().y() - h / 2), QPointF(x, box.center().y() + h / 2));
    }
    p.drawLine(box.topLeft() + QPointF(1, 1), box.bottomRight() - QPointF(1, 1));
    p.setFont(font);
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.55f));
    p.drawText(QRectF(0, top + symbol + spacing, width(), m.height() + 1), Qt::AlignHCenter | Qt::AlignTop, "No speech captured");
}

TranscriptSidebar::TranscriptSidebar(recordingcore::PlaybackState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName("transcriptSidebar");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 10, 12, 10);
    header->setSpacing(8);
    search_ = new QLineEdit(this);
    search_->setObjectName("transcriptSearch");
    search_->setPlaceholderText("Search transcript");
    search_->setClearButtonEnabled(true);
    search_->setStyleSheet("QLineEdit { color: white; background: rgba(255,255,255,20); border-radius: 6px; padding: 3px 6px; font-size: 12px; }");
    header->addWidget(search_, 1);
    // Drawn, not a character: the copy sign is missing from the fonts a desktop may have.
    copy_ = new QPushButton(this);
    copy_->setIconSize(QSize(16, 16));
    copy_->setObjectName("copyScript");
    copy_->setToolTip("Copy script");
    copy_->setAccessibleName("Copy script");
    copy_->setFlat(true);
    copy_->setFixedSize(28, 28);
    copy_->setFocusPolicy(Qt::NoFocus);
    copy_->setStyleSheet("QPushButton { border: none; background: transparent; }");
    header->addWidget(copy_);
    v->addLayout(header);
    auto* divider = new QWidget(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet("background: rgba(255,255,255,15);");
    v->addWidget(divider);
    text_ = new KaraokeTextView(this);
    v->addWidget(text_, 1);
    empty_ = new EmptyTranscriptNote(text_);
    jump_ = new JumpButton(text_);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(copy_, &QPushButton::clicked, this, [this] { copyScript(); });
    connect(jump_, &QAbstractButton::clicked, this, [this] { requestJump(); });
    text_->onSeek = [this](double t) {
        if (onSelect) onSelect(t);
    };
    // The panel hears of the change a turn of the event loop later, as the flag reaches it.
    text_->onAutoScrollSuspendChange = [this](bool suspended) {
        QTimer::singleShot(0, this, [this, suspended] { jump_->reveal(suspended && !state_.paragraphs.empty()); });
    };
}

void TranscriptSidebar::requestJump() {
    ++jumpRequest_;
    text_->resumeAutoScroll();
    text_->scrollToActiveParagraph(true);
}

void TranscriptSidebar::refresh() {
    text_->setContent(state_.paragraphs, state_.pauseGaps, search_->text(), state_.currentTime);
    const bool none = state_.paragraphs.empty();
    copy_->setEnabled(!none);
    copy_->setIcon(copyIcon(none ? 0.2 : 0.7));
    empty_->setVisible(none);
    if (none) jump_->reveal(false);
}

void TranscriptSidebar::setCurrentTime(double movieTime) { text_->updatePlayback(state_.isPlaying, movieTime); }

void TranscriptSidebar::copyScript() {
    QStringList parts;
    for (const auto& p : state_.paragraphs) parts << QString::fromStdString(p.text());
    const QString script = parts.join("\n\n");
    if (!script.isEmpty()) QApplication::clipboard()->setText(script);
}

void TranscriptSidebar::resizeEvent(QResizeEvent*) {
    empty_->setGeometry(text_->rect());
    jump_->place();
}

void TranscriptSidebar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.92f));
}

} // namespace quillora::viewer
