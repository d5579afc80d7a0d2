#include "quillora/settings/PrivacyPanelView.h"

#include "quillora/settings/SettingsRowKit.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace quillora::settings {

std::vector<PrivacyPanelView::Promise> PrivacyPanelView::standardPromises() {
    return {{QStringLiteral("internaldrive"), QStringLiteral("Stored on your computer"),
             QStringLiteral("Your captures and editable annotations.")},
            {QStringLiteral("sparkles"), QStringLiteral("Your choice of AI"),
             QStringLiteral("Connected AI apps can access saved captures.")},
            {QStringLiteral("ipad"), QStringLiteral("Share with your iPad"),
             QStringLiteral("Transfers go directly between paired devices.")}};
}

namespace {
// The statistics card's spring: response 0.32 s, damping ratio 0.82, settled over the 0.32 s turn.
// Underdamped, so it passes its end by about one percent before coming back; the small remainder
// left at the end of the turn is spread over it so the curve ends exactly at 1.
constexpr double kSpringResponse = 0.32;
constexpr double kSpringDamping = 0.82;
double springAt(double t) {
    const double omega = 2 * M_PI / kSpringResponse;
    const double decay = kSpringDamping * omega;
    const double omegaD = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
    return 1 - std::exp(-decay * t) * (std::cos(omegaD * t) + decay / omegaD * std::sin(omegaD * t));
}
qreal springCurve(qreal progress) {
    return springAt(progress * kSpringResponse) + progress * (1 - springAt(kSpringResponse));
}

// A value whose digits each take the cell of the widest digit, so a version's width does not
// depend on which digits it has.
class EqualDigitsLabel : public QLabel {
public:
    using QLabel::QLabel;
    static int digitCell(const QFontMetricsF& m) {
        double widest = 0;
        for (char d = '0'; d <= '9'; ++d) widest = std::max(widest, m.horizontalAdvance(QChar(d)));
        return int(std::ceil(widest));
    }
    double textWidth() const {
        const QFontMetricsF m(font());
        const int cell = digitCell(m);
        double w = 0;
        for (QChar c : text()) w += c.isDigit() ? cell : m.horizontalAdvance(c);
        return w;
    }
    QSize sizeHint() const override {
        const QFontMetrics m(font());
        return {int(std::ceil(textWidth())) + contentsMargins().left() + contentsMargins().right(),
                m.height() + contentsMargins().top() + contentsMargins().bottom()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(foregroundRole()));
        const QFontMetricsF m(font());
        const int cell = digitCell(m);
        const QRectF area = contentsRect();
        double x = area.right() - textWidth(); // right-aligned, as the row places its value
        const double baseline = area.center().y() + (m.ascent() - m.descent()) / 2;
        for (QChar c : text()) {
            const double w = c.isDigit() ? cell : m.horizontalAdvance(c);
            // Each digit centred in its cell.
            p.drawText(QPointF(x + (w - m.horizontalAdvance(c)) / 2, baseline), QString(c));
            x += w;
        }
    }
};

QWidget* detailRow(const QString& name, const QString& value, QWidget* parent, bool equalDigits = false) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(style::text(name, 12, style::secondary(), w));
    row->addStretch(1);
    row->addSpacing(12);
    QLabel* v = style::text(value, 12, style::primary(), w, 500);
    if (equalDigits) {
        auto* equal = new EqualDigitsLabel(value, w);
        equal->setFont(v->font());
        equal->setPalette(v->palette());
        equal->setStyleSheet(v->styleSheet());
        delete v;
        v = equal;
    }
    v->setObjectName(name);
    row->addWidget(v);
    return w;
}
} // namespace

PrivacyPanelView::PrivacyPanelView(CheckInEnabledStore enabledStore, std::function<void()> onEnabledChanged,
                                   QString appVersion, std::function<void()> onOpenPolicy, std::vector<Promise> promises,
                                   QWidget* parent)
    : QWidget(parent), store_(std::move(enabledStore)), onEnabledChanged_(std::move(onEnabledChanged)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(0);

    auto* intro = style::paragraph(QStringLiteral("Capture and edit locally. Choose the apps and devices you share with."), 13,
                                   style::secondary(), this);
    intro->setContentsMargins(4, 0, 4, 0);
    column->addWidget(intro);
    column->addSpacing(12);

    auto* promisesCard = new SectionCard(this, 14);
    for (std::size_t i = 0; i < promises.size(); ++i) {
        auto* row = new QWidget(promisesCard);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(14, 11, 14, 11);
        h->setSpacing(10);
        h->addWidget(style::symbol(promises[i].icon, 14, style::secondary(), 20, 17, row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(style::text(promises[i].label, 13, style::primary(), row, 600));
        texts->addWidget(style::paragraph(promises[i].detail, 11.5, style::secondary(), row));
        h->addLayout(texts, 1);
        promisesCard->rows()->addWidget(row);
        if (i + 1 < promises.size()) {
            promisesCard->rows()->addWidget(rowDivider(promisesCard, 44, 0));
            ++hairlines_;
        }
    }
    column->addWidget(promisesCard);
    column->addSpacing(22);

    auto* stats = new SectionCard(this, 14);
    auto* label = new QWidget;
    auto* labelColumn = new QVBoxLayout(label);
    labelColumn->setContentsMargins(0, 0, 0, 0);
    labelColumn->setSpacing(3);
    labelColumn->addWidget(style::text(QStringLiteral("Share basic usage statistics"), 13, style::primary(), label, 600));
    labelColumn->addWidget(style::paragraph(
        QStringLiteral("Help improve Quillora with daily counts. Capture content is excluded."), 11.5, style::secondary(), label));
    const bool initial = store_.isEnabled ? store_.isEnabled() : true;
    switch_ = new SettingsSwitchRow(label, initial, stats);
    switch_->content()->setContentsMargins(14, 12, 14, 12);
    switch_->setAccessibleName(QStringLiteral("Share basic usage statistics"));
    // Only a change the user makes is written and announced; showing the panel writes nothing.
    switch_->onToggled = [this](bool on) {
        if (store_.setEnabled) store_.setEnabled(on);
        if (onEnabledChanged_) onEnabledChanged_();
    };
    stats->rows()->addWidget(switch_);
    stats->rows()->addWidget(rowDivider(stats, 14, 14));

    auto* detailContent = new QWidget;
    auto* detailColumn = new QVBoxLayout(detailContent);
    detailColumn->setContentsMargins(0, 10, 0, 0);
    detailColumn->setSpacing(8);
    detailColumn->addWidget(detailRow(QStringLiteral("App version"), appVersion, detailContent, true));
    detailColumn->addWidget(detailRow(QStringLiteral("Usage"), QStringLiteral("Capture and feature counts"), detailContent));
    auto* note = style::paragraph(QStringLiteral("Includes a random installation ID and daily counts. Images, annotation text, "
                                                 "filenames and window titles are excluded."),
                                  11, style::secondary(), detailContent);
    note->setContentsMargins(0, 4, 0, 2);
    detailColumn->addWidget(note);
    details_ = new SettingsDisclosure(QStringLiteral("About these statistics"), 11.5, detailContent, stats);
    {
        QEasingCurve spring;
        spring.setCustomType(springCurve);
        details_->setMotion(320, spring);
    }
    auto* detailHolder = new QWidget(stats);
    auto* dh = new QVBoxLayout(detailHolder);
    dh->setContentsMargins(14, 0, 14, 12);
    dh->addWidget(details_);
    stats->rows()->addWidget(detailHolder);
    column->addWidget(stats);

    if (onOpenPolicy) {
        column->addSpacing(18);
        // The text and its drawn arrow, 5 apart, both in the link colour of the panel's palette.
        auto* link = new QPushButton(this);
        link->setFlat(true);
        link->setAccessibleName(QStringLiteral("View privacy policy"));
        link->setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}"));
        link->setCursor(Qt::PointingHandCursor);
        const QColor linkColour = style::accent(); // the link colour of the panel palette
        auto* linkRow = new QHBoxLayout(link);
        linkRow->setContentsMargins(0, 0, 0, 0);
        linkRow->setSpacing(5);
        auto* linkText = style::text(QStringLiteral("View privacy policy"), 12, linkColour, link, 500);
        linkText->setAttribute(Qt::WA_TransparentForMouseEvents);
        linkRow->addWidget(linkText);
        auto* arrow = style::symbol(QStringLiteral("arrow.up.right"), 10, linkColour, 10, 10, link);
        arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
        linkRow->addWidget(arrow);
        link->setMinimumSize(linkRow->sizeHint());
        connect(link, &QPushButton::clicked, this, [onOpenPolicy] { onOpenPolicy(); });
        column->addWidget(link, 0, Qt::AlignLeft);
        policy_ = link;
    }
    column->addStretch(1);
}

} // namespace quillora::settings
