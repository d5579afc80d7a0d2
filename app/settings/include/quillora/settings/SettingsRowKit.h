#pragma once
// The pieces every settings row is made of: whole-row buttons with a faint hover and pressed
// fill, switch rows that flip once wherever they are clicked, the automatic-install row, the
// expandable group, and the section layout (header, card, row divider, row label). The panel is
// drawn on the gallery's dark glass, so "primary" is white and the secondary styles are white at
// lower opacity.
#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QPalette>
#include <QPushButton>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

class QLabel;
class QVBoxLayout;

namespace quillora::settings {

namespace style {
QColor primary(double opacity = 1.0);
QColor secondary();
QColor tertiary();
QColor accent();
QColor separator();
QColor red();
QColor green();
QFont font(double pointSize, int weight = 400);
QLabel* text(const QString& text, double pointSize, QColor colour, QWidget* parent = nullptr, int weight = 400);
// A wrapping label that never truncates vertically.
QLabel* paragraph(const QString& text, double pointSize, QColor colour, QWidget* parent = nullptr);
// A small monochrome symbol drawn by name ("power", "chevron.right", ...), in a fixed box.
QWidget* symbol(const QString& name, double pointSize, QColor colour, int boxWidth = 20, int boxHeight = 17,
                QWidget* parent = nullptr);
// The panel's colours as palette roles, for pages on the panel built with stock widgets or with
// style sheets naming palette roles: light text on the dark glass, whatever the desktop's palette.
QPalette panelPalette(QPalette palette);
} // namespace style

// A list of choices in a row. The wheel changes it only once the user has chosen it (clicked it
// or tabbed to it): a wheel turn over it on the way down the panel scrolls the panel, as it does
// everywhere else on the page.
class SettingsPicker : public QComboBox {
    Q_OBJECT
public:
    explicit SettingsPicker(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// A button that spans a whole row: label at 40 % while disabled, fill primary at 0.04 hovered and
// 0.07 pressed (none while disabled), at least 44 px high, every pixel takes clicks.
class SettingsRowButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsRowButton(QWidget* parent = nullptr);
    // The label's layout: rows add their own padding.
    QVBoxLayout* content() const { return content_; }
    double fillOpacity() const;
    bool isHovered() const { return hovered_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void changeEvent(QEvent*) override;

private:
    QVBoxLayout* content_;
    bool hovered_ = false;
};

// A push button drawn by hand (a rounded fill behind its title), which shows as fast as a label;
// a style sheet per button would cost the panel's first paint far more.
class PlainButton : public QPushButton {
    Q_OBJECT
public:
    struct Look {
        QColor text = Qt::white;
        QColor disabledText = QColor(255, 255, 255, 90);
        QColor fill = Qt::transparent;
        QColor hoverFill = Qt::transparent;
        double radius = 5;
        int paddingX = 10, paddingY = 3;
    };
    PlainButton(const QString& title, Look look, QWidget* parent = nullptr);
    const Look& look() const { return look_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Look look_;
};

// A small switch that only displays its value; the row around it takes the clicks.
class SwitchMark : public QWidget {
public:
    explicit SwitchMark(QWidget* parent = nullptr);
    void setOn(bool on);
    bool isOn() const { return on_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool on_ = false;
};

// A whole-row switch: clicking anywhere flips the value once. Accessibility meets one check box
// named after the row.
class SettingsSwitchRow : public SettingsRowButton {
    Q_OBJECT
public:
    SettingsSwitchRow(QWidget* label, bool isOn, QWidget* parent = nullptr);
    bool isOn() const { return on_; }
    // Changes the shown value without announcing it (a correction from outside).
    void setOn(bool on);
    SwitchMark* mark() const { return mark_; }
    // Runs after every flip the user makes, with the new value.
    std::function<void(bool)> onToggled;

private:
    bool on_;
    SwitchMark* mark_;
};

// "Install updates automatically" with the subtitle chosen by the value.
class AutoInstallRow : public SettingsSwitchRow {
    Q_OBJECT
public:
    explicit AutoInstallRow(bool isOn, QWidget* parent = nullptr);
    static QString subtitle(bool on);
    QLabel* subtitleLabel() const { return subtitle_; }

private:
    QLabel* subtitle_;
};

// An expandable group: header with a chevron that turns down when open, content only while open.
// Opening and closing ease out over 0.15 s: the chevron turns, the content unrolls and fades in (or
// rolls up and fades out); with reduce motion both jump to their end at once.
class SettingsDisclosure : public QWidget {
    Q_OBJECT
public:
    SettingsDisclosure(const QString& title, double pointSize, QWidget* content, QWidget* parent = nullptr);
    bool isExpanded() const { return expanded_; }
    // Toggles the flag at once; the look follows through the animation. A click on the header
    // calls it with the other value.
    void setExpanded(bool expanded);
    // Sets the flag without announcing it, as a page that builds the group again shows it: at its
    // end state at once, or, given the openness `from` (0 to 1) a previous copy of the group had
    // reached while it turned, through the rest of that turn.
    void showExpanded(bool expanded, double from = -1);
    QAbstractButton* header() const { return header_; }
    QString accessibilityValue() const { return expanded_ ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"); }
    // Whether the desktop asks for less motion, read at each toggle. Without it, motion is on.
    void setReduceMotion(std::function<bool()> source) { reduceMotion_ = std::move(source); }
    // The pace of a whole turn and its curve (0.15 s ease-out unless a page sets its own). A curve
    // that overshoots a little (a spring) is clamped for the reveal and the fade; the chevron follows it.
    void setMotion(int durationMs, const QEasingCurve& curve);
    int motionDuration() const { return duration_; }
    // 0 closed, 1 open; between the two while the animation runs.
    double openness() const { return openness_; }
    double chevronAngle() const { return 90 * openness_; }
    // The part of the content shown, in pixels from its top.
    int revealedHeight() const;
    QWidget* content() const { return content_; }
    QVariantAnimation* animation() const { return animation_; }

Q_SIGNALS:
    void expandedChanged(bool expanded);

private:
    void applyOpenness(double value);
    void animateFrom(double openness, int duration);
    void settle();
    QAbstractButton* header_;
    QWidget* content_;
    QWidget* body_;
    QVariantAnimation* animation_;
    std::function<bool()> reduceMotion_;
    double openness_ = 0;
    int duration_ = 150;
    bool expanded_ = false;
};

// The section card: quinary fill, 8 px rounded corners, 0.5 px separator stroke inside.
class SectionCard : public QFrame {
public:
    explicit SectionCard(QWidget* parent = nullptr, double radius = 8);
    QVBoxLayout* rows() const { return rows_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QVBoxLayout* rows_;
    double radius_;
};

// A section: the capitalised header, the card, and an optional footnote.
struct Section {
    QWidget* widget = nullptr;
    SectionCard* card = nullptr;
};
Section makeSection(const QString& title, QWidget* parent = nullptr);
QLabel* sectionHeader(const QString& title, QWidget* parent = nullptr);
QLabel* footnote(const QString& text, QWidget* parent = nullptr);
// 0.5 px separator line, inset 44 px leading and 14 px trailing (or the given insets).
QWidget* rowDivider(QWidget* parent = nullptr, int leading = 44, int trailing = 14);
// Symbol at 14 in the secondary style inside a 20 px frame, 10 px gap, title at 13.
QWidget* rowLabel(const QString& symbolName, const QString& title, QWidget* parent = nullptr);
// A switch row with the row label, padded 14 horizontally and 4 vertically.
SettingsSwitchRow* switchRow(const QString& symbolName, const QString& title, bool on, QWidget* parent = nullptr);

} // namespace quillora::settings
