#include "quillora/settings/PrivacyPanelView.h"

#include "quillora/settings/SettingsRowKit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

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
QWidget* detailRow(const QString& name, const QString& value, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(style::text(name, 12, style::secondary(), w));
    row->addStretch(1);
    row->addSpacing(12);
    auto* v = style::text(value, 12, style::primary(), w, 500);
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
    detailColumn->addWidget(detailRow(QStringLiteral("App version"), appVersion, detailContent));
    detailColumn->addWidget(detailRow(QStringLiteral("Usage"), QStringLiteral("Capture and feature counts"), detailContent));
    auto* note = style::paragraph(QStringLiteral("Includes a random installation ID and daily counts. Images, annotation text, "
                                                 "filenames and window titles are excluded."),
                                  11, style::secondary(), detailContent);
    note->setContentsMargins(0, 4, 0, 2);
    detailColumn->addWidget(note);
    details_ = new SettingsDisclosure(QStringLiteral("About these statistics"), 11.5, detailContent, stats);
    auto* detailHolder = new QWidget(stats);
    auto* dh = new QVBoxLayout(detailHolder);
    dh->setContentsMargins(14, 0, 14, 12);
    dh->addWidget(details_);
    stats->rows()->addWidget(detailHolder);
    column->addWidget(stats);

    if (onOpenPolicy) {
        column->addSpacing(18);
        auto* link = new QPushButton(this);
        link->setFlat(true);
        link->setText(QStringLiteral("View privacy policy ↗"));
        link->setAccessibleName(QStringLiteral("View privacy policy"));
        link->setFont(style::font(12, 500));
        link->setStyleSheet(QStringLiteral("QPushButton{color:rgb(96,156,255);background:transparent;border:none;text-align:left;}"));
        link->setCursor(Qt::PointingHandCursor);
        connect(link, &QPushButton::clicked, this, [onOpenPolicy] { onOpenPolicy(); });
        column->addWidget(link, 0, Qt::AlignLeft);
        policy_ = link;
    }
    column->addStretch(1);
}

} // namespace quillora::settings
