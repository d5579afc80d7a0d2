#include "quillora/ai/AISettingsView.h"
#include "quillora/editorcontrols/ControlStyles.h"
#include "quillora/settings/SettingsRowKit.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <type_traits>

namespace quillora::ai {

using recordingcore::aiClientName;
using recordingcore::aiClientRawValue;
using recordingcore::allAIClients;

QString aiStatusWord(AIConfigurationState s) {
    switch (s) {
    case AIConfigurationState::checking: return QStringLiteral("Checking setup\u2026");
    case AIConfigurationState::notConfigured: return QStringLiteral("Not connected");
    case AIConfigurationState::configured: return QStringLiteral("Setup complete");
    case AIConfigurationState::awaitingApproval: return QStringLiteral("Finish in your AI app");
    case AIConfigurationState::disabled: return QStringLiteral("Turned off in your AI app");
    case AIConfigurationState::different: return QStringLiteral("Existing setup found");
    case AIConfigurationState::unavailable: return QStringLiteral("Couldn\u2019t check setup");
    }
    return {};
}

QString aiClientDescription(AIClient c) {
    switch (c) {
    case AIClient::corvelCode: return QStringLiteral("Available across your projects");
    case AIClient::corvelDesktop: return QStringLiteral("Install a local extension");
    case AIClient::codex: return QStringLiteral("Connect on this computer");
    case AIClient::cursor: return QStringLiteral("Approve in Cursor");
    case AIClient::other: return QStringLiteral("Manual setup for local MCP");
    }
    return {};
}

namespace {

QString name(AIClient c) { return QString::fromStdString(aiClientName(c)); }

QLabel* text(const QString& t, int px, bool secondary = false, int weight = QFont::Normal) {
    auto* l = new QLabel(t);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setWeight(QFont::Weight(weight));
    l->setFont(f);
    if (secondary) l->setForegroundRole(QPalette::PlaceholderText);
    l->setTextInteractionFlags(Qt::NoTextInteraction);
    return l;
}

// A symbol drawn from the app's table, in a fixed colour or, without one, in the palette's text
// colour (secondary: the placeholder colour), so it follows the page onto the panel's dark glass.
class SymbolMark final : public QWidget {
public:
    SymbolMark(const QString& name, double pointSize, std::optional<QColor> colour, bool secondary = false)
        : name_(name), size_(pointSize), colour_(colour), secondary_(secondary) {
        const int side = int(std::ceil(pointSize * 1.25));
        setFixedSize(side, side);
        setObjectName(name);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QColor c = colour_ ? *colour_ : palette().color(secondary_ ? QPalette::PlaceholderText : QPalette::WindowText);
        editorcontrols::paintSymbol(p, name_, QRectF(rect()), size_, c);
    }

private:
    QString name_;
    double size_;
    std::optional<QColor> colour_;
    bool secondary_;
};

// The settings header's back button: the drawn left chevron, then the destination, 13 px medium in
// the secondary colour, 8 px at the sides, at least 44 px tall; under the pointer a faint fill
// (primary at 4 %) in a rounded rectangle of radius 6. Every pixel takes clicks.
class NavigationBackButton final : public QPushButton {
public:
    explicit NavigationBackButton(const QString& destination) {
        setFlat(true);
        setAutoDefault(false);
        setAttribute(Qt::WA_Hover);
        setMinimumHeight(44);
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::Medium);
        setFont(f);
        setText(destination);
    }
    QSize sizeHint() const override {
        return {8 + 12 + 4 + QFontMetrics(font()).horizontalAdvance(text()) + 8, 44};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (underMouse() && isEnabled()) {
            QColor fill = palette().color(QPalette::WindowText);
            fill.setAlphaF(0.04);
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
        // The host names the secondary colour as the header's button text.
        const QColor colour = palette().color(QPalette::ButtonText);
        editorcontrols::paintSymbol(p, QStringLiteral("chevron.left"), QRectF(8, (height() - 12) / 2.0, 12, 12), 13, colour);
        p.setPen(colour);
        p.setFont(font());
        p.drawText(QRectF(8 + 12 + 4, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
};

const QColor kGreen(52, 199, 89);

// A text with its symbol before it, 5 px apart, centred vertically; the label carries the words.
QWidget* symbolText(const QString& symbol, const QString& words, int px, bool secondary, int weight,
                    std::optional<QColor> colour = std::nullopt, QLabel** labelOut = nullptr) {
    auto* box = new QWidget;
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(new SymbolMark(symbol, px, colour, secondary), 0, Qt::AlignTop);
    auto* label = text(words, px, secondary, weight);
    if (colour) label->setStyleSheet(QStringLiteral("color: rgb(%1,%2,%3);").arg(colour->red()).arg(colour->green()).arg(colour->blue()));
    row->addWidget(label, 1);
    if (labelOut) *labelOut = label;
    return box;
}

QPushButton* prominent(const QString& title) {
    auto* b = new QPushButton(title);
    QFont f = b->font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    b->setFont(f);
    b->setDefault(true);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setStyleSheet(QStringLiteral("QPushButton{padding:7px;}"));
    return b;
}

QFrame* card() {
    auto* f = new QFrame;
    f->setObjectName(QStringLiteral("aiCard"));
    f->setStyleSheet(QStringLiteral("QFrame#aiCard{background:rgba(128,128,128,20);border:0.5px solid rgba(128,128,128,90);"
                                    "border-radius:8px;}"));
    return f;
}

} // namespace

AISettingsView::AISettingsView(AIConnection& connection, bool checkOnAppear, QWidget* parent)
    : QWidget(parent), connection_(connection), checkOnAppear_(checkOnAppear) {
    setAccessibleName(QStringLiteral("AI apps"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    writeClipboard = [](const QString& t) {
        QGuiApplication::clipboard()->setText(t);
        return QGuiApplication::clipboard()->text() == t;
    };
    poll_.setInterval(3000);
    connect(&poll_, &QTimer::timeout, this, [this] { connection_.reloadSessions(); });
    connect(&connection_, &AIConnection::changed, this, [this] { scheduleRender(); });
    render();
}

void AISettingsView::showEvent(QShowEvent*) {
    if (!checkOnAppear_) return;
    connection_.reloadSessions();
    poll_.start();
    if (selected_) connection_.check(*selected_, true);
}

void AISettingsView::hideEvent(QHideEvent*) { poll_.stop(); }

void AISettingsView::setSelected(std::optional<AIClient> client) {
    if (client == selected_) return;
    selected_ = client;
    showManual_ = client == AIClient::other;
    showPrivacy_ = showDisconnect_ = false;
    manual_.reset();
    copied_.reset();
    if (client && checkOnAppear_) connection_.check(*client, true);
    if (client == AIClient::other) prepareManualSetup(*client);
    emit selectedChanged();
    scheduleRender();
}

void AISettingsView::scheduleRender() {
    if (renderPending_) return;
    renderPending_ = true;
    QMetaObject::invokeMethod(this, [this] { render(); }, Qt::QueuedConnection);
}

QString AISettingsView::renderKey() const {
    QStringList parts;
    parts << QString::number(selected_ ? static_cast<int>(*selected_) : -1) << QString::number(checking_)
          << QString::number(showManual_) << QString::number(showPrivacy_) << QString::number(showDisconnect_)
          << copied_.value_or(QStringLiteral("-"))
          << QString::number(connection_.busyClient() ? static_cast<int>(*connection_.busyClient()) : -1);
    if (manual_)
        parts << QString::fromStdString(manual_->node().string()) << QString::fromStdString(manual_->script().string());
    const auto entry = [](const auto& map, AIClient c) -> QString {
        const auto it = map.find(c);
        if (it == map.end()) return QStringLiteral("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(it->second)>, std::string>)
            return QStringLiteral("+") + QString::fromStdString(it->second);
        else return QStringLiteral("+") + QString::number(static_cast<int>(it->second));
    };
    for (AIClient c : allAIClients())
        parts << QString::number(connection_.hasSession(c)) << QString::number(static_cast<int>(connection_.state(c)))
              << entry(connection_.configurations(), c) << entry(connection_.helperChecks(), c)
              << entry(connection_.messages(), c) << entry(connection_.errors(), c);
    return parts.join(QChar(0x1f));
}

void AISettingsView::render() {
    renderPending_ = false;
    // The sessions are read again every 3 s and each read reports a change: content that would come
    // out the same is kept, with its focus, hover and any press under way.
    const QString key = renderKey();
    if (content_ && key == renderedKey_) return;
    renderedKey_ = key;
    ++renderCount_;
    turning_.clear();
    if (content_) {
        // A section caught turning goes on turning in the new content, from where it had got to.
        for (auto* group : content_->findChildren<settings::SettingsDisclosure*>())
            if (group->animation()->state() != QAbstractAnimation::Stopped)
                turning_.insert(group->header()->accessibleName(), group->openness());
        // Out of the page at once: until it is deleted it would still take room above the new one.
        layout()->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(selected_ ? 18 : 16);
    if (selected_) buildDetail(column, *selected_);
    else buildList(column);
    column->addStretch(1);
    static_cast<QVBoxLayout*>(layout())->addWidget(content);
    content_ = content;
    shareColours();
}

// Widgets styled by a style sheet (the cards, the rows, the section heads) do not take their
// parent's palette: each is given the page's own, so its texts draw in the colours of whatever the
// page lies on (the panel's dark glass) rather than the desktop's default dark text.
void AISettingsView::shareColours() {
    if (!content_) return;
    const QPalette colours = palette();
    for (QWidget* w : content_->findChildren<QWidget*>()) w->setPalette(colours);
    content_->setPalette(colours);
}

void AISettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    shareColours();
    // Built again in the new palette, so every piece takes the new colours.
    renderedKey_.clear();
    scheduleRender();
}

void AISettingsView::buildList(QVBoxLayout* column) {
    auto* heading = new QVBoxLayout;
    heading->setSpacing(6);
    heading->addWidget(text(QStringLiteral("Your screenshots, in your AI app"), 16, false, QFont::DemiBold));
    heading->addWidget(text(QStringLiteral("Ask about your latest captures and annotations. No copying or attaching needed."), 12, true));
    column->addLayout(heading);
    auto* list = card();
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    bool first = true;
    for (AIClient c : allAIClients()) {
        if (!first) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setObjectName(QStringLiteral("divider"));
            divider->setContentsMargins(14, 0, 0, 0);
            rows->addWidget(divider);
        }
        first = false;
        const bool live = connection_.hasSession(c);
        QString status;
        if (live) status = QStringLiteral("Connected");
        else if (auto it = connection_.configurations().find(c); it != connection_.configurations().end())
            status = aiStatusWord(it->second);
        else status = aiClientDescription(c);
        auto* row = new QPushButton;
        row->setFlat(true);
        row->setObjectName(QStringLiteral("row-") + QString::fromStdString(aiClientRawValue(c)));
        row->setAccessibleName(name(c));
        row->setAccessibleDescription(status);
        row->setCursor(Qt::PointingHandCursor);
        row->setStyleSheet(QStringLiteral("QPushButton{text-align:left;border:none;padding:11px 14px;}"
                                          "QPushButton:hover{background:rgba(128,128,128,10);}"));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(14, 11, 14, 11);
        h->setSpacing(10);
        auto* v = new QVBoxLayout;
        v->setSpacing(3);
        v->addWidget(text(name(c), 13, false, QFont::Medium));
        v->addWidget(text(status, 11, true));
        h->addLayout(v, 1);
        if (live) {
            auto* tick = new SymbolMark(QStringLiteral("checkmark.circle.fill"), 13, kGreen);
            tick->setAccessibleName(QStringLiteral("Connected"));
            h->addWidget(tick);
        }
        h->addWidget(new SymbolMark(QStringLiteral("chevron.right"), 10, std::nullopt, true));
        // A push button sizes itself by its own (empty) title, not by the layout inside it.
        row->setMinimumHeight(std::max(50, h->minimumSize().height()));
        connect(row, &QPushButton::clicked, this, [this, c] { setSelected(c); });
        rows->addWidget(row);
    }
    column->addWidget(list);
    column->addWidget(text(QStringLiteral("Optional. Capture, annotate and copy work without connecting an AI app."), 11, true));
}

void AISettingsView::buildDetail(QVBoxLayout* column, AIClient c) {
    const bool connected = connection_.hasSession(c);
    const auto hc = connection_.helperChecks().find(c);
    const bool helperFailed = hc != connection_.helperChecks().end() && !hc->second;
    const AIConfigurationState state = connection_.state(c);
    const bool configured = state == AIConfigurationState::configured;

    auto* header = new QVBoxLayout;
    header->setSpacing(8);
    header->addWidget(text(name(c), 20, false, QFont::DemiBold));
    const QString headline = connected ? QStringLiteral("Connected")
                             : helperFailed ? QStringLiteral("Setup needs attention")
                                            : aiStatusWord(state);
    const QString symbol = connected ? QStringLiteral("checkmark.circle.fill")
                           : (configured && !helperFailed) ? QStringLiteral("checkmark.circle")
                                                           : QStringLiteral("circle");
    QLabel* status = nullptr;
    header->addWidget(symbolText(symbol, headline, 12, !connected, QFont::Medium,
                                 connected ? std::optional<QColor>(kGreen) : std::nullopt, &status),
                      0, Qt::AlignLeft);
    status->setObjectName(QStringLiteral("detailStatus"));
    column->addLayout(header);

    auto checkButton = [this, c](bool isProminent, const QString& idle) {
        QPushButton* b = isProminent ? prominent(checking_ ? QStringLiteral("Checking\u2026") : idle)
                                     : new QPushButton(checking_ ? QStringLiteral("Checking\u2026") : idle);
        if (!isProminent) b->setFlat(true);
        b->setEnabled(!checking_);
        connect(b, &QPushButton::clicked, this, [this, c] { runCheck(c); });
        return b;
    };

    if (connected || (configured && !helperFailed)) {
        auto* next = card();
        auto* v = new QVBoxLayout(next);
        v->setContentsMargins(14, 14, 14, 14);
        v->setSpacing(12);
        v->addWidget(text(connected ? QStringLiteral("TRY IT") : QStringLiteral("NEXT STEP"), 10, true, QFont::DemiBold));
        if (!connected) {
            QString instruction;
            if (c == AIClient::cursor) instruction = QStringLiteral("Approve Quillora in Cursor, then paste this into a new chat:");
            else if (c == AIClient::corvelDesktop) {
                auto m = connection_.messages().find(c);
                instruction = m != connection_.messages().end() ? QString::fromStdString(m->second)
                                                                : QStringLiteral("Reopen Corvel Desktop. Then paste this into a chat:");
            } else instruction = QStringLiteral("Reopen ") + name(c) + QStringLiteral(" to load Quillora. Then paste this into your chat:");
            v->addWidget(text(instruction, 13));
        }
        const QString prompt = QStringLiteral("Review my latest two Quillora screenshots.");
        v->addWidget(text(prompt, 14, false, QFont::Medium));
        auto* copy = prominent(copied_ == QStringLiteral("prompt") ? QStringLiteral("Prompt copied") : QStringLiteral("Copy prompt"));
        connect(copy, &QPushButton::clicked, this, [this, prompt] { copyText(prompt, QStringLiteral("prompt")); });
        v->addWidget(copy);
        column->addWidget(next);
        auto* session = new QVBoxLayout;
        session->setSpacing(8);
        session->addWidget(text(connected ? QStringLiteral("Connected to an AI session. Older sessions may need reopening.")
                                          : QStringLiteral("Setup is saved. Waiting for a new ") + name(c) + QStringLiteral(" session."),
                                11, true));
        session->addWidget(checkButton(false, QStringLiteral("Check connection")), 0, Qt::AlignLeft);
        if (hc != connection_.helperChecks().end() && hc->second && !connected)
            session->addWidget(symbolText(QStringLiteral("checkmark"), QStringLiteral("Quillora\u2019s tools are ready"), 11, true,
                                          QFont::Normal), 0, Qt::AlignLeft);
        column->addLayout(session);
    } else if (state == AIConfigurationState::checking) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* busy = new QProgressBar;
        busy->setRange(0, 0);
        busy->setMaximumWidth(60);
        busy->setMaximumHeight(8);
        busy->setTextVisible(false);
        row->addWidget(busy);
        row->addWidget(text(QStringLiteral("Checking your saved setup\u2026"), 12, true), 1);
        column->addLayout(row);
    } else if (state == AIConfigurationState::awaitingApproval) {
        auto m = connection_.messages().find(c);
        column->addWidget(text(m != connection_.messages().end() ? QString::fromStdString(m->second)
                                                                 : QStringLiteral("Approve Quillora in your AI app, then check the connection here."),
                               13));
        column->addWidget(checkButton(true, QStringLiteral("Check connection")));
    } else if (state == AIConfigurationState::notConfigured) {
        if (c != AIClient::other) {
            column->addWidget(text(QStringLiteral("Connect ") + name(c) + QStringLiteral(" to your saved captures and annotations."), 13));
            column->addWidget(text(QStringLiteral("This grants library access. Content it retrieves is sent to your AI provider."), 11, true));
            if (auto e = connection_.errors().find(c); e != connection_.errors().end()) {
                QLabel* err = nullptr;
                column->addWidget(symbolText(QStringLiteral("exclamationmark.circle"), QString::fromStdString(e->second), 12,
                                             false, QFont::Normal, std::nullopt, &err));
                err->setObjectName(QStringLiteral("connectError"));
            }
            QString title = c == AIClient::cursor          ? QStringLiteral("Connect in Cursor")
                            : c == AIClient::corvelDesktop ? QStringLiteral("Prepare extension")
                                                           : QStringLiteral("Connect ") + name(c);
            if (connection_.busyClient() == c) title = QStringLiteral("Setting up\u2026");
            auto* b = prominent(title);
            b->setEnabled(!connection_.busyClient());
            connect(b, &QPushButton::clicked, this, [this, c] { connectAndCheck(c); });
            column->addWidget(b);
        }
    } else if (c != AIClient::other) {
        QString t;
        if (helperFailed) t = QStringLiteral("Setup is saved, but Quillora couldn\u2019t start.");
        else if (state == AIConfigurationState::different)
            t = name(c) + QStringLiteral(" already has a different Quillora setup. Your settings haven\u2019t been changed. Open Manual setup for connection details.");
        else if (state == AIConfigurationState::disabled)
            t = QStringLiteral("Quillora is saved but turned off in ") + name(c) + QStringLiteral(". Enable it there, then check again.");
        else t = QStringLiteral("We couldn\u2019t read ") + name(c) + QStringLiteral("\u2019s setup. Try again, or use Manual setup below.");
        column->addWidget(text(t, 13));
        column->addWidget(checkButton(true, QStringLiteral("Check again")));
    }
    buildSections(column, c, connected, state);
}

void AISettingsView::buildSections(QVBoxLayout* column, AIClient c, bool connected, AIConfigurationState state) {
    auto section = [this, column](const QString& label, bool& flag, const std::function<void(QVBoxLayout*)>& fill,
                                  std::function<void()> onExpand = {}) {
        // The content is built with the group and shown only while it is open.
        auto* content = new QWidget;
        auto* body = new QVBoxLayout(content);
        body->setContentsMargins(0, 6, 0, 0);
        fill(body);
        auto* group = new settings::SettingsDisclosure(label, 12, content);
        QFont f = content->font();
        f.setPixelSize(12);
        content->setFont(f);
        group->setReduceMotion([this] { return reduceMotion_ && reduceMotion_(); });
        group->showExpanded(flag, turning_.value(label, -1));
        connect(group, &settings::SettingsDisclosure::expandedChanged, this, [this, &flag, onExpand](bool expanded) {
            // The group shows the new state itself, turning: the page keeps this content (and its
            // turn) unless something else it shows changed too.
            const bool upToDate = renderKey() == renderedKey_;
            flag = expanded;
            if (upToDate) renderedKey_ = renderKey();
            if (expanded && onExpand) onExpand();
            scheduleRender();
        });
        column->addWidget(group);
    };
    if (connected || state == AIConfigurationState::configured || state == AIConfigurationState::awaitingApproval) {
        static const std::map<AIClient, QString> help = {
            {AIClient::corvelCode, QStringLiteral("In Corvel Code, open /mcp and manage the Quillora connection. Remove it from your MCP configuration and close existing sessions to end their access.")},
            {AIClient::corvelDesktop, QStringLiteral("In Corvel Desktop, open Settings \u2192 Extensions and remove Quillora. Close existing chats to end their access.")},
            {AIClient::codex, QStringLiteral("In Codex, open MCP settings and remove Quillora. Close existing sessions to end their access.")},
            {AIClient::cursor, QStringLiteral("In Cursor Settings, open Tools & MCP and remove Quillora. Close existing agent sessions to end their access.")},
            {AIClient::other, QStringLiteral("Remove the Quillora entry from your AI app\u2019s MCP settings. Close existing sessions to end their access.")}};
        section(QStringLiteral("Disconnect ") + name(c), showDisconnect_,
                [c](QVBoxLayout* body) { body->addWidget(text(help.at(c), 12, true)); });
    }
    section(QStringLiteral("Access & privacy"), showPrivacy_, [](QVBoxLayout* body) {
        body->addWidget(text(QStringLiteral("Your AI app can request saved screenshots, annotations and recordings. Retrieved content goes to your AI provider. Your clipboard is never read. Remove Quillora in your AI app to disconnect."), 11, true));
    });
    section(QStringLiteral("Manual setup"), showManual_, [this, c](QVBoxLayout* body) {
        body->setSpacing(10);
        body->addWidget(text(QStringLiteral("For apps that support local MCP servers (stdio). Apps that only accept a server URL cannot use this connection."), 11, true));
        if (!manual_) {
            auto* prepare = new QPushButton(QStringLiteral("Prepare manual setup"));
            prepare->setEnabled(!connection_.busyClient());
            connect(prepare, &QPushButton::clicked, this, [this, c] { prepareManualSetup(c); });
            body->addWidget(prepare, 0, Qt::AlignLeft);
            return;
        }
        const AIHelperConfiguration m = *manual_;
        auto titled = [this](const QString& key, const QString& idle, const QString& done) {
            return copied_ == key ? done : idle;
        };
        if (c == AIClient::corvelCode || c == AIClient::codex) {
            body->addWidget(text(QStringLiteral("Run this in a terminal once, then start a new AI session."), 11));
            auto* b = new QPushButton(titled(QStringLiteral("command"), QStringLiteral("Copy setup command"), QStringLiteral("Command copied")));
            connect(b, &QPushButton::clicked, this, [this, m] {
                try {
                    copyText(QString::fromStdString(recordingcore::aiCommandText(m)), QStringLiteral("command"));
                } catch (const std::exception&) {
                }
            });
            body->addWidget(b, 0, Qt::AlignLeft);
        }
        for (const auto& [label, path] : {std::pair{QStringLiteral("Command"), m.node()}, std::pair{QStringLiteral("Argument"), m.script()}}) {
            auto* row = new QHBoxLayout;
            row->setContentsMargins(0, 3, 0, 3);
            row->addWidget(text(label, 12, false, QFont::Medium));
            row->addStretch(1);
            auto* copy = new QPushButton(copied_ == label ? QStringLiteral("Copied") : QStringLiteral("Copy"));
            copy->setAccessibleName(label + QStringLiteral(" copy"));
            const QString p = QString::fromStdString(path.string());
            connect(copy, &QPushButton::clicked, this, [this, p, label = label] { copyText(p, label); });
            row->addWidget(copy);
            body->addLayout(row);
        }
        body->addWidget(text(QStringLiteral("Use the configuration to include connection status. Merge its Quillora entry with existing servers; don\u2019t replace the whole file."), 11, true));
        auto* config = new QPushButton(titled(QStringLiteral("config"), QStringLiteral("Copy configuration"), QStringLiteral("Configuration copied")));
        connect(config, &QPushButton::clicked, this, [this, m] {
            try {
                copyText(QString::fromStdString(recordingcore::aiConfigText(m)), QStringLiteral("config"));
            } catch (const std::exception&) {
            }
        });
        body->addWidget(config, 0, Qt::AlignLeft);
    }, [this, c] { prepareManualSetup(c); });
}

void AISettingsView::runCheck(AIClient c) {
    checking_ = true;
    scheduleRender();
    QPointer<AISettingsView> self(this);
    connection_.check(c, true, [self] {
        if (!self) return;
        self->checking_ = false;
        self->scheduleRender();
    });
}

void AISettingsView::connectAndCheck(AIClient c) {
    AIConnection* connection = &connection_;
    connection_.connect(c, [connection, c] { connection->check(c, false); });
}

void AISettingsView::prepareManualSetup(AIClient c) {
    if (manual_) return;
    QPointer<AISettingsView> self(this);
    connection_.prepareConfiguration(c, [self, c](std::optional<AIHelperConfiguration> config, std::string error) {
        if (!self) return;
        if (config) {
            self->manual_ = config;
            self->scheduleRender();
        } else {
            self->connection_.setError(c, error);
        }
    });
}

void AISettingsView::copyText(const QString& t, const QString& key) {
    if (writeClipboard && writeClipboard(t)) {
        copied_ = key;
        scheduleRender();
    }
}

AISettingsView* makeAISettingsView(QWidget* parent) { return new AISettingsView(AIConnection::shared(), true, parent); }

SettingsNavigationHeader::SettingsNavigationHeader(QString destination, std::function<void()> onBack, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 12, 10, 4);
    back_ = new NavigationBackButton(destination);
    back_->setAccessibleName(destination);
    connect(back_, &QPushButton::clicked, this, [onBack] {
        if (onBack) onBack();
    });
    row->addWidget(back_);
    row->addStretch(1);
    auto* title = new QLabel(QStringLiteral("Settings"), this);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    title->setAlignment(Qt::AlignCenter);
    QFont f = title->font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    // The title sits over the whole bar, centred; clicks pass through to the back button.
    title->setObjectName(QStringLiteral("settingsTitle"));
    title_ = title;
}

void SettingsNavigationHeader::resizeEvent(QResizeEvent*) {
    title_->setGeometry(0, 12, width(), std::max(0, height() - 16));
    title_->raise();
}

void SettingsNavigationHeader::setDestination(const QString& destination) {
    back_->setText(destination);
    back_->updateGeometry();
    back_->setAccessibleName(destination);
}

QString SettingsNavigationHeader::destination() const { return back_->accessibleName(); }

QWidget* makeAISettingsPage(std::function<void()> onLeave, QWidget* parent) {
    auto* page = new QWidget(parent);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = makeAISettingsView();
    auto* header = new SettingsNavigationHeader(QStringLiteral("Gallery"), [view, onLeave] {
        if (view->selected()) view->setSelected(std::nullopt);
        else if (onLeave) onLeave();
    });
    QObject::connect(view, &AISettingsView::selectedChanged, header, [view, header] {
        header->setDestination(view->selected() ? QStringLiteral("AI apps") : QStringLiteral("Gallery"));
    });
    column->addWidget(header);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(16, 8, 16, 16);
    innerLayout->addWidget(view);
    scroll->setWidget(inner);
    column->addWidget(scroll, 1);
    return page;
}

} // namespace quillora::ai
