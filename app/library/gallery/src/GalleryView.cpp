#include "quillora/library/gallery/GalleryView.h"
#include "GalleryWidgets.h"

#include "quillora/library/NotificationCentre.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/library/gallery/HeaderControls.h"
#include "quillora/platform/Settings.h"
#include "quillora/library/gallery/CaptureGlyph.h"
#include "quillora/library/gallery/ImagePreviewPanel.h"
#include "quillora/library/gallery/ImageThumbnailView.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace quillora::library {

namespace {

using gallerywidgets::label;
using gallerywidgets::textButton;

const QColor ink(255, 255, 255, 230);

// A flat button that draws one of the gallery's icons, optionally with a label under or beside it.
class IconButton : public QPushButton {
public:
    IconButton(GalleryIcon::Kind icon, const QString& label, QWidget* parent) : QPushButton(parent), icon_(icon) {
        setText(label);
        setFlat(true);
        setCursor(Qt::ArrowCursor);
        setMinimumHeight(32);
        setAccessibleName(label);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, 22));
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
        }
        const QColor color(255, 255, 255, 205);
        if (text().isEmpty()) {
            const int s = std::min(width(), height()) - 12;
            GalleryIcon::draw(p, icon_, QRectF((width() - s) / 2.0, (height() - s) / 2.0, s, s), color);
            return;
        }
        GalleryIcon::draw(p, icon_, QRectF(10, (height() - 16) / 2.0, 16, 16), color);
        QFont f = font();
        f.setPixelSize(12);
        f.setWeight(QFont::Medium);
        p.setFont(f);
        p.setPen(color);
        p.drawText(QRectF(32, 0, width() - 36, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
    QSize sizeHint() const override {
        if (text().isEmpty()) return {32, 32};
        return {QFontMetrics(font()).horizontalAdvance(text()) + 44, 32};
    }

private:
    GalleryIcon::Kind icon_;
};

const QColor headerInk(255, 255, 255, 215);

SubtleHeaderPill* headerPill(const QString& text, QWidget* parent) {
    auto* pill = new SubtleHeaderPill(text, parent);
    pill->setPrimaryColor(Qt::white);
    pill->setLabelColor(headerInk);
    return pill;
}

SubtleHeaderButton* headerIconButton(GalleryIcon::Kind icon, QWidget* parent) {
    auto* button = new SubtleHeaderButton(parent);
    button->setPrimaryColor(Qt::white);
    button->setContent([icon](QPainter& p, const QRectF& area) {
        GalleryIcon::draw(p, icon, area.adjusted(7, 7, -7, -7), QColor(255, 255, 255, 205));
    });
    return button;
}

} // namespace

// ---------------------------------------------------------------- construction

GalleryView::GalleryView(ImageStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    setFixedWidth(panelWidth);
    setAttribute(Qt::WA_StyledBackground, false);
    // The main column is laid out by hand so a top panel can push it aside and slide over it.
    mainColumn_ = new QWidget(this);
    auto* column = new QVBoxLayout(mainColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    transition_ = new AnimatedValue(1, this);
    transition_->onChange = [this] { layoutTransition(); };

    // Header: brand, send-to-iPad, AI pill, iPad pill, Open Image, Settings.
    auto* header = new QWidget(mainColumn_);
    header->setFixedHeight(56);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 0, 16, 0);
    headerRow->setSpacing(8);
    auto* brand = label(QStringLiteral("Quillora"), 16, 235, header);
    QFont brandFont = brand->font();
    brandFont.setBold(true);
    brand->setFont(brandFont);
    brand->setAccessibleName(QStringLiteral("Quillora"));
    headerRow->addWidget(brand);
    headerRow->addStretch(1);

    auto* send = new QPushButton(header);
    send->setFlat(true);
    send->setCursor(Qt::ArrowCursor);
    send->setMinimumSize(44, 44);
    send->setText(QStringLiteral("➤"));
    send->setAccessibleName(QStringLiteral("Send to iPad"));
    send->setToolTip(QStringLiteral("Send to iPad"));
    send->setStyleSheet(QStringLiteral(
        "QPushButton{color:white;font-size:9px;padding:5px 10px;border-radius:11px;margin:11px 0px;"
        "background:rgb(38,102,224);}QPushButton:hover{background:rgb(31,89,209);}"));
    connect(send, &QPushButton::clicked, this, [this] {
        if (auto entry = store_.previewedEntry(); entry && onSendToIPad) onSendToIPad(*entry);
    });
    send->hide();
    sendToIPad_ = send;
    headerRow->addWidget(send);

    auto* ai = headerPill(QStringLiteral("AI"), header);
    ai->setToolTip(QStringLiteral("Connect your AI app"));
    ai->setAccessibleName(QStringLiteral("AI settings"));
    connect(ai, &QPushButton::clicked, this, [this] {
        switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::settings, SettingsSection::ai});
    });
    ai->hide();
    aiPill_ = ai;
    headerRow->addWidget(ai);

    iPadPill_ = headerPill(QStringLiteral("Add iPad"), header);
    connect(iPadPill_, &QPushButton::clicked, this, [this] { openIPadPanel(); });
    headerRow->addWidget(iPadPill_);
    openImageButton_ = headerIconButton(GalleryIcon::Kind::folder, header);
    openImageButton_->setToolTip(QStringLiteral("Open an image to annotate"));
    openImageButton_->setAccessibleName(QStringLiteral("Open Image"));
    openImageButton_->hide();
    connect(openImageButton_, &QPushButton::clicked, this, [this] {
        if (onOpenImage) onOpenImage();
    });
    headerRow->addWidget(openImageButton_);
    auto* settings = headerIconButton(GalleryIcon::Kind::gear, header);
    settings->setAccessibleName(QStringLiteral("Settings"));
    connect(settings, &QPushButton::clicked, this, [this] { toggleSettingsPanel(); });
    headerRow->addWidget(settings);
    column->addWidget(header);

    // Update banner: shown while an update is visible.
    auto* banner = new UpdateBanner(mainColumn_);
    updateBannerButton_ = banner;
    connect(banner, &QAbstractButton::clicked, this, [this] {
        if (onUpdateTap) onUpdateTap();
    });
    auto* bannerBox = new QWidget(mainColumn_);
    auto* bannerMargins = new QVBoxLayout(bannerBox);
    bannerMargins->setContentsMargins(14, 0, 14, 8);
    bannerMargins->addWidget(banner);
    bannerBox->hide();
    updateBanner_ = bannerBox;
    column->addWidget(bannerBox);

    body_ = new QStackedWidget(mainColumn_);
    column->addWidget(body_, 1);

    // Empty state.
    emptyStateView_ = new GalleryEmptyState(body_);
    emptyStateView_->onSetShortcut = [this] {
        switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::settings, SettingsSection::top});
    };
    emptyStateView_->onPair = [this] { switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::addIPad, {}}); };
    emptyState_ = emptyStateView_;
    body_->addWidget(emptyState_);

    // Captures section.
    captures_ = new QWidget(body_);
    auto* capturesColumn = new QVBoxLayout(captures_);
    capturesColumn->setContentsMargins(0, 0, 0, 0);
    capturesColumn->setSpacing(0);
    preview_ = new ImagePreviewPanel(captures_);
    preview_->setFixedHeight(200);
    preview_->onCopy = [this] {
        if (!store_.gallerySelection().isSelecting) store_.copyGallerySelection();
    };
    preview_->onDoubleClick = [this] {
        if (store_.gallerySelection().isSelecting) return;
        if (auto entry = store_.previewedEntry(); entry && onAnnotateImage) onAnnotateImage(*entry);
    };
    preview_->onMenu = [this](const QPoint& at) {
        if (store_.gallerySelection().isSelecting) return;
        if (auto entry = store_.previewedEntry()) showCaptureMenu(*entry, at, false);
    };
    preview_->dragURLs = [this]() -> QStringList {
        if (auto entry = store_.previewedEntry()) return {entry->mediaURL()};
        return {};
    };
    preview_->dragData = [this]() -> QMimeData* {
        if (auto entry = store_.previewedEntry()) return recordingDragData(*entry);
        return nullptr;
    };
    capturesColumn->addWidget(preview_);

    actionRow_ = new QWidget(captures_);
    auto* actions = new QHBoxLayout(actionRow_);
    actions->setContentsMargins(14, 5, 14, 7);
    actions->setSpacing(8);
    auto* download = new PreviewActionButton(int(GalleryIcon::Kind::download), QStringLiteral("Download"), actionRow_);
    download->action = [this] {
        if (auto entry = store_.previewedEntry()) downloadCapture(*entry);
    };
    openButton_ = new PreviewActionButton(int(GalleryIcon::Kind::open), QStringLiteral("Open"), actionRow_);
    openButton_->action = [this] {
        if (auto entry = store_.previewedEntry()) {
            if (onAnnotateImage) onAnnotateImage(*entry);
        } else if (onAnnotate) {
            onAnnotate();
        }
    };
    auto* select = new PreviewActionButton(int(GalleryIcon::Kind::select), QStringLiteral("Select"), actionRow_);
    select->setToolTip(QStringLiteral("Select multiple images"));
    select->action = [this] { startSelecting(); };
    for (PreviewActionButton* button : {download, openButton_, select})
        button->onHoveredShortcut = [this](const std::optional<FooterShortcut>& shortcut) { setHoveredPreviewShortcut(shortcut); };
    auto* more = new IconButton(GalleryIcon::Kind::ellipsis, {}, actionRow_);
    more->setFixedSize(44, 44);
    more->setAccessibleName(QStringLiteral("Capture actions"));
    connect(more, &QPushButton::clicked, this, [this, more] {
        if (auto entry = store_.previewedEntry()) showCaptureMenu(*entry, more->mapToGlobal(QPoint(0, more->height())), false);
    });
    captureActions_ = more;
    actions->addWidget(download, 1);
    actions->addWidget(openButton_, 1);
    actions->addWidget(select, 1);
    actions->addWidget(captureActions_);
    capturesColumn->addWidget(actionRow_);
    // The bubble over the row that repeats the hovered action's shortcut.
    shortcutHint_ = new CaptureBarHint(captures_);

    selectionBar_ = new QWidget(captures_);
    selectionBar_->setFixedHeight(56);
    auto* bar = new QHBoxLayout(selectionBar_);
    bar->setContentsMargins(14, 0, 14, 0);
    selectionCount_ = label({}, 13, 220, selectionBar_);
    bar->addWidget(selectionCount_);
    bar->addStretch(1);
    auto* copySelection = textButton(QStringLiteral("Copy"), selectionBar_);
    selectionCopy_ = copySelection;
    copySelection->setEnabled(false);
    copySelection->setToolTip(QStringLiteral("Copy selected images (Ctrl+C)"));
    connect(copySelection, &QPushButton::clicked, this, [this] { store_.copyGallerySelection(); });
    auto* done = textButton(QStringLiteral("Done"), selectionBar_);
    done->setToolTip(QStringLiteral("Clear selection (Esc)"));
    connect(done, &QPushButton::clicked, this, [this] { endSelecting(); });
    bar->addWidget(copySelection);
    bar->addWidget(done);
    capturesColumn->addWidget(selectionBar_);

    scroll_ = new QScrollArea(captures_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Transparent through the palette, not a style sheet: a sheet here would be applied to every
    // card of the page when the panel is first shown.
    scroll_->viewport()->setAutoFillBackground(false);
    grid_ = new QWidget;
    // The grid paints the panel's own dark colour: left to the desktop's palette it came out light
    // grey, under light text.
    QPalette gridPalette = grid_->palette();
    gridPalette.setColor(QPalette::Window, QColor(28, 28, 32));
    grid_->setPalette(gridPalette);
    grid_->setAutoFillBackground(true);
    auto* gridColumn = new QVBoxLayout(grid_);
    gridColumn->setContentsMargins(14, 8, 14, 14);
    gridColumn->setSpacing(12);
    gridLayout_ = new QGridLayout;
    gridLayout_->setHorizontalSpacing(12);
    gridLayout_->setVerticalSpacing(12);
    for (int c = 0; c < 3; ++c) gridLayout_->setColumnStretch(c, 1);
    gridColumn->addLayout(gridLayout_);
    showOlder_ = new QPushButton(QStringLiteral("Show older captures"), grid_);
    showOlder_->setFlat(true);
    showOlder_->setMinimumHeight(44);
    // The panel's own dark fill shows through: a style sheet with a colour alone would draw the
    // desktop's light button face under the light text.
    showOlder_->setStyleSheet(QStringLiteral("QPushButton { color: rgba(255,255,255,200); background: transparent; border: none; }"));
    connect(showOlder_, &QPushButton::clicked, this, [this] { store_.showOlderCaptures(); });
    gridColumn->addWidget(showOlder_);
    gridColumn->addStretch(1);
    scroll_->setWidget(grid_);
    follow_ = new AnimatedValue(1, this);
    follow_->onChange = [this] {
        followSetting_ = true;
        scroll_->verticalScrollBar()->setValue(int(std::lround(followFrom_ + (followTo_ - followFrom_) * follow_->value())));
        followSetting_ = false;
    };
    // A scroll of the user's own (the wheel, the scroll bar) ends the follow where the user left it.
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!followSetting_ && follow_->isRunning()) followFrom_ = followTo_ = value;
    });
    capturesColumn->addWidget(scroll_, 1);
    body_->addWidget(captures_);

    captureBar_ = new CaptureBar(
        {
            {int(CaptureGlyph::Kind::fullScreen), QStringLiteral("Full screen"), std::nullopt,
             QStringLiteral("The whole screen"), [this] { if (onFullScreenCapture) onFullScreenCapture(); }},
            {int(CaptureGlyph::Kind::area), QStringLiteral("Area"), std::nullopt,
             QStringLiteral("Drag an area, or hold Space for a window"), [this] { if (onRegionCapture) onRegionCapture(); }},
            {int(CaptureGlyph::Kind::scrolling), QStringLiteral("Scrolling"), std::nullopt,
             QStringLiteral("A whole scrolling page, chat or list"), [this] { if (onScrollingCapture) onScrollingCapture(); }},
            {int(CaptureGlyph::Kind::record), QStringLiteral("Record"), std::nullopt,
             QStringLiteral("Record the screen and talk it through"), [this] { if (onStartRecording) onStartRecording(); }},
            {int(CaptureGlyph::Kind::whiteboard), QStringLiteral("Whiteboard"), std::nullopt,
             QStringLiteral("A blank page to sketch on"), [this] { if (onNewCanvas) onNewCanvas(); }},
        },
        mainColumn_);
    column->addWidget(captureBar_);

    connect(&store_, &ImageStore::imagesChanged, this, [this] {
        // Keep the preview on a capture that is still listed, else the newest.
        if (appeared_ && !store_.previewedEntry())
            store_.setSelectedImageID(store_.images().isEmpty() ? std::nullopt
                                                                : std::optional<QString>(store_.images().first().id));
        rebuildGrid();
        scrollToSelection();
    });
    connect(&store_, &ImageStore::selectedImageIDChanged, this, [this] {
        refreshPreview();
        refreshControls();
        refreshMarks();
        refreshSendToIPad();
    });
    connect(&store_, &ImageStore::gallerySelectionChanged, this, [this] {
        refreshControls();
        refreshMarks();
        refreshSendToIPad();
    });
    connect(&store_.settings(), &platform::Settings::changed, this, [this](const QString& key) {
        if (key == u"showShortcutHints") {
            captureBar_->setShowsKeys(store_.settings().boolValue(key, true));
            refreshShortcutHint();
        }
        if (key == u"autoSendToIPad") refreshSendToIPad();
        if (key == u"laserTrigger") refreshEmptyState();
    });
    connect(&NotificationCentre::defaultCentre(), &NotificationCentre::posted, this, [this](const QString& name) {
        // The privacy row replaces whatever panel is open.
        if (name == QLatin1String(openSettingsPrivacyNotification))
            switchTopPanel(Direction::forward, TopPanel{TopPanel::Kind::settings, SettingsSection::privacy});
    });
    connect(&store_, &ImageStore::copyStateChanged, this, [this] {
        refreshPreview();
        refreshMarks();
    });
    connect(&store_, &ImageStore::pinnedIDsChanged, this, [this] { refreshMarks(); });

    // Only a shown panel has marks to clear: the check runs while the panel is up and once when
    // it shows again, so a closed gallery leaves no timer waking the idle app.
    copiedMarksTick_.setInterval(1000);
    connect(&copiedMarksTick_, &QTimer::timeout, this, [this] { clearStaleCopiedMarks(); });

    captureBar_->setShowsKeys(store_.settings().boolValue(QStringLiteral("showShortcutHints"), true));
    rebuildGrid();
    refreshControls();
    refreshHeader();
}

void GalleryView::hideEvent(QHideEvent*) {
    // Every card painted once would otherwise keep its picture for as long as the panel exists,
    // beyond the shared cache's bound: a hidden panel holds none.
    for (ImageThumbnailView* card : cardOrder_) card->releaseThumbnail();
    copiedMarksTick_.stop();
}

void GalleryView::showEvent(QShowEvent*) {
    store_.setGalleryActionsEnabled(!topPanel_.has_value());
    if (!store_.selectedImageID() && !store_.images().isEmpty())
        store_.setSelectedImageID(store_.images().first().id);
    appeared_ = true;
    clearStaleCopiedMarks();
    copiedMarksTick_.start();
    refreshPreview();
}

void GalleryView::paintEvent(QPaintEvent*) {
    // Opaque dark panel: the look of the HUD material without depending on a compositor.
    QPainter p(this);
    p.fillRect(rect(), QColor(28, 28, 32));
}

QList<ImageThumbnailView*> GalleryView::cards() const { return cardOrder_; }

bool GalleryView::isShowingEmptyState() const { return body_->currentWidget() == emptyState_; }

// ---------------------------------------------------------------- grid

void GalleryView::rebuildGrid() {
    const QList<ImageEntry>& images = store_.images();
    body_->setCurrentWidget(images.isEmpty() ? emptyState_ : captures_);
    QHash<QString, ImageThumbnailView*> kept;
    cardOrder_.clear();
    for (qsizetype i = 0; i < images.size(); ++i) {
        const ImageEntry& entry = images[i];
        ImageThumbnailView* card = cardsByID_.take(entry.id);
        if (!card) {
            card = new ImageThumbnailView(grid_);
            card->onClick = [this](const ImageEntry& e, Qt::KeyboardModifiers m, int count) { cardClicked(e, m, count); };
            card->onMenu = [this](const ImageEntry& e, const QPoint& at) { showCaptureMenu(e, at, true); };
            card->dragImageURLs = [this, card] { return dragURLs(card->entry()); };
            card->dragData = [this, card] { return recordingDragData(card->entry()); };
            card->onDragFailure = [this] { reportDragFailure(); };
        }
        card->setEntry(entry);
        gridLayout_->addWidget(card, static_cast<int>(i / 3), static_cast<int>(i % 3));
        kept.insert(entry.id, card);
        cardOrder_.append(card);
    }
    for (ImageThumbnailView* gone : std::as_const(cardsByID_)) gone->deleteLater();
    cardsByID_ = kept;
    showOlder_->setVisible(store_.images().size() < store_.totalCount());
    refreshMarks();
    refreshPreview();
}

void GalleryView::refreshMarks() {
    const GallerySelection& selection = store_.gallerySelection();
    QHash<QString, int> numbers;
    const QList<ImageEntry> selected = store_.selectedStillEntries();
    for (qsizetype i = 0; i < selected.size(); ++i) numbers.insert(selected[i].id, static_cast<int>(i + 1));
    const QSet<QString> copied(store_.copiedSelectionIDs().begin(), store_.copiedSelectionIDs().end());
    for (ImageThumbnailView* card : std::as_const(cardOrder_)) {
        const QString& id = card->entry().id;
        const bool isSelected = selection.isSelecting ? selection.selectionOrder.contains(id)
                                                      : store_.selectedImageID() == id;
        const auto number = numbers.contains(id) ? std::optional<int>(numbers.value(id)) : std::nullopt;
        card->setMarks(isSelected, number, store_.pinnedIDs().contains(id), copied.contains(id));
        card->setSelectionMode(selection.isSelecting);
    }
    // Nothing selected asks for a selection and offers nothing to copy.
    const qsizetype count = selected.size();
    selectionCount_->setText(count == 0 ? QStringLiteral("Select images") : QStringLiteral("%1 selected").arg(count));
    selectionCopy_->setText(count == 0 ? QStringLiteral("Copy")
                                       : QStringLiteral("Copy %1 %2").arg(count).arg(count == 1 ? QStringLiteral("image")
                                                                                                : QStringLiteral("images")));
    selectionCopy_->setEnabled(count != 0);
}

void GalleryView::refreshPreview() {
    preview_->setEntry(store_.previewedEntry());
    const bool selecting = store_.gallerySelection().isSelecting;
    const bool copying = selecting ? store_.isCopyingImages()
                                   : (store_.copyingEntryID() && store_.copyingEntryID() == store_.selectedImageID());
    preview_->setCopyState(store_.copyGeneration(), copying,
                           selecting ? static_cast<int>(store_.copiedSelectionIDs().size()) : 1);
}

void GalleryView::refreshControls() {
    const bool selecting = store_.gallerySelection().isSelecting;
    actionRow_->setVisible(!selecting);
    selectionBar_->setVisible(selecting);
    preview_->setAttribute(Qt::WA_TransparentForMouseEvents, selecting);
    // The capture menu button is there only while a capture is previewed.
    captureActions_->setVisible(store_.previewedEntry().has_value());
    refreshShortcutHint();
}

QList<PreviewActionButton*> GalleryView::previewActionButtons() const {
    return actionRow_->findChildren<PreviewActionButton*>(QString(), Qt::FindDirectChildrenOnly);
}

void GalleryView::setHoveredPreviewShortcut(const std::optional<FooterShortcut>& shortcut) {
    if (hoveredPreviewShortcut_ == shortcut) return;
    hoveredPreviewShortcut_ = shortcut;
    refreshShortcutHint();
}

void GalleryView::refreshShortcutHint() {
    const bool shows = hoveredPreviewShortcut_ && actionRow_->isVisibleTo(captures_) &&
                       store_.settings().boolValue(QStringLiteral("showShortcutHints"), true);
    if (shows) {
        shortcutHint_->setButton(hoveredPreviewShortcut_->keys, hoveredPreviewShortcut_->hint);
        // Centred over the row, the bubble's top 24 points above the row's (the widget keeps 5 points
        // of room above its bubble for the shadow).
        const QRect row = actionRow_->geometry();
        shortcutHint_->move(row.center().x() - shortcutHint_->width() / 2, row.top() - 24 - 5);
        shortcutHint_->raise();
    }
    shortcutHint_->fade()->moveTo(shows ? 1 : 0, 100, QEasingCurve::InOutQuad);
}

// The grid follows the previewed capture when the list changes: its card is centred in the grid's
// view, over a 0.2 s ease-out (at once with reduce motion). An id without a card scrolls nothing.
void GalleryView::scrollToSelection() {
    if (store_.gallerySelection().isSelecting || !store_.selectedImageID()) return;
    ImageThumbnailView* card = cardsByID_.value(*store_.selectedImageID());
    if (!card) return;
    // The grid was just rebuilt: lay it out now, so the card's place and the scroll range are the
    // new ones rather than those of the list before.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int centre = card->geometry().center().y();
    followFrom_ = bar->value();
    followTo_ = std::clamp(centre - scroll_->viewport()->height() / 2, bar->minimum(), bar->maximum());
    follow_->jumpTo(0);
    follow_->moveTo(1, 200, QEasingCurve::OutCubic);
}

bool GalleryView::isFollowingPreview() const { return follow_->isRunning(); }

// ---------------------------------------------------------------- header and neighbours

namespace {
SubtleHeaderPill* pill(QPushButton* button) { return static_cast<SubtleHeaderPill*>(button); }
} // namespace

void GalleryView::refreshHeader() {
    if (openImageButton_) openImageButton_->setVisible(bool(onOpenImage));
    aiPill_->setVisible(isAIHelperPresent && isAIHelperPresent());
    if (!aiPill_->isHidden() && makeAIStatus && !aiStatus_) {
        aiStatus_ = makeAIStatus(aiPill_);
        auto* inside = new QHBoxLayout(aiPill_);
        inside->setContentsMargins(10, 4, 10, 4);
        inside->addWidget(aiStatus_);
        aiPill_->setMinimumWidth(aiStatus_->sizeHint().width() + 20);
    }
    if (aiStatus_) {
        static_cast<QPushButton*>(aiPill_)->setText(QString());
        aiPill_->setToolTip(aiStatus_->accessibleName());
    } else if (aiPill_->isVisible()) {
        const bool connected = isAIConnected && isAIConnected();
        auto* pill = static_cast<SubtleHeaderPill*>(aiPill_);
        pill->setDot(connected ? QColor(52, 199, 89) : QColor(255, 255, 255, 110));
        pill->setLabelColor(connected ? headerInk : QColor(255, 255, 255, 150));
    }
    switch (iPadButtonState()) {
    case IPadButtonState::notPaired:
        pill(iPadPill_)->setDot(std::nullopt);
        pill(iPadPill_)->setLabelText(QStringLiteral("Add iPad"));
        break;
    case IPadButtonState::pairedConnected:
        pill(iPadPill_)->setDot(QColor(52, 199, 89));
        pill(iPadPill_)->setLabelText(QStringLiteral("iPad"));
        break;
    case IPadButtonState::pairedOffline:
        pill(iPadPill_)->setDot(QColor(255, 255, 255, 110));
        pill(iPadPill_)->setLabelText(QStringLiteral("iPad"));
        break;
    }
    const auto update = visibleUpdate ? visibleUpdate() : std::nullopt;
    updateBanner_->setVisible(update.has_value());
    if (update) {
        updateBannerButton_->setUpdate(update->version, update->summary);
    }
    refreshSendToIPad();
    refreshEmptyState();
}

void GalleryView::setIPadState(IPadState state) {
    iPadState_ = std::move(state);
    refreshHeader();
}

GalleryView::IPadButtonState GalleryView::iPadButtonState() const {
    if (iPadState_.pairedIPads.isEmpty()) return IPadButtonState::notPaired;
    return iPadState_.isIPadConnected ? IPadButtonState::pairedConnected : IPadButtonState::pairedOffline;
}

void GalleryView::refreshSendToIPad() {
    const bool autoSend = store_.settings().boolValue(QStringLiteral("autoSendToIPad"), true);
    sendToIPad_->setVisible(!store_.gallerySelection().isSelecting && !autoSend && iPadState_.isIPadConnected &&
                            store_.previewedEntry().has_value());
}

void GalleryView::setShortcutKeys(const ShortcutKeys& keys) {
    shortcuts_ = keys;
    // "Open" shows the annotate-latest shortcut while hovered; without one it shows none.
    openButton_->setShortcut(keys.annotateLatestKeys ? std::optional(FooterShortcut{*keys.annotateLatestKeys, QStringLiteral("open latest")})
                                                     : std::nullopt);
    captureBar_->setKeys(0, keys.fullScreenKeys);
    captureBar_->setKeys(1, keys.regionCaptureKeys);
    captureBar_->setKeys(2, keys.scrollingCaptureKeys);
    captureBar_->setKeys(3, keys.recordToggleKeys);
    captureBar_->setKeys(4, keys.newWhiteboardKeys);
    refreshEmptyState();
}

void GalleryView::refreshEmptyState() {
    const auto captureKeys = shortcuts_.regionCaptureKeys ? shortcuts_.regionCaptureKeys : shortcuts_.fullScreenKeys;
    // The laser key: "fn" never reaches X11 and is held as Right Ctrl here; Left Ctrl stays itself.
    const QString trigger = store_.settings().stringValue(QStringLiteral("laserTrigger"));
    std::optional<QString> laser = QStringLiteral("Right Ctrl");
    if (trigger == u"leftControl") laser = QStringLiteral("Left Ctrl");
    else if (trigger == u"off") laser.reset();
    emptyStateView_->setContent(captureKeys, laser, iPadState_.pairedIPads.isEmpty());
}

} // namespace quillora::library
