// The pairing pages on the test display: the local-network gate's transitions with an in-process
// probe, the QR sheet over real listeners (its code, its window renewal, its celebration) and the
// add-iPad page's navigation and device limit.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QTest>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "quillora/ipad/views/AddIPadView.h"
#include "quillora/ipad/views/PairingCelebrationView.h"
#include "quillora/ipad/views/QRPairingView.h"
#include "quillora/library/gallery/GalleryMotion.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/testing/TempHome.h"

using namespace quillora;
using namespace quillora::ipad;
using namespace quillora::ipad::views;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

enum class ProbeBehaviour { registers, silent, noDaemon };

class ScriptedPublisher : public platform::net::ServicePublisher {
public:
    explicit ScriptedPublisher(ProbeBehaviour behaviour) : behaviour(behaviour) {}
    std::unique_ptr<platform::net::ServicePublication> publish(const std::string&, const std::string&, std::uint16_t,
                                                               std::function<void(platform::net::RegistrationChange)> onChange) override {
        ++publications;
        if (behaviour == ProbeBehaviour::registers) onChange(platform::net::RegistrationChange::added);
        if (behaviour == ProbeBehaviour::noDaemon) onChange(platform::net::RegistrationChange::removed);
        return std::make_unique<platform::net::ServicePublication>();
    }
    ProbeBehaviour behaviour;
    int publications = 0; // probes started
};

class QuietBrowser : public platform::net::ServiceBrowserBackend {
public:
    void start(Handlers) override {}
    void cancel() override {}
};

ProbeBackends backends(ProbeBehaviour behaviour) {
    return {std::make_shared<ScriptedPublisher>(behaviour), [](std::string) { return std::make_unique<QuietBrowser>(); }};
}

LocalNetworkGate::Timings fastGate() { return {10ms, 300ms, 750ms}; }

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    return QTest::qWaitFor(condition, int(limit.count()));
}

struct GateCase {
    const char* name;
    const char* stored;  // empty: nothing stored
    ProbeBehaviour behaviour;
    LocalNetworkGateState initial;
    LocalNetworkGateState decided;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateTransitions : public ::testing::TestWithParam<GateCase> {};

} // namespace

TEST_P(GateTransitions, OpensInTheStoredStateAndFollowsTheProbe) {
    const auto& c = GetParam();
    quillora::testing::TempHome home;
    platform::Settings settings(QString::fromStdString((home.path() / "settings.ini").string()));
    if (*c.stored) settings.setValue("quillora.qr.lastGateState", QString::fromLatin1(c.stored));
    else settings.remove("quillora.qr.lastGateState");
    LocalNetworkGate gate(settings, backends(c.behaviour), fastGate());
    EXPECT_EQ(gate.state(), c.initial);
    gate.appear();
    ASSERT_TRUE(waitFor([&] { return gate.state() == c.decided; }));
    EXPECT_EQ(settings.stringValue("quillora.qr.lastGateState"), toString(c.decided));
}

INSTANTIATE_TEST_SUITE_P(
    Gate, GateTransitions,
    ::testing::Values(GateCase{"FirstUseRegisters", "", ProbeBehaviour::registers, LocalNetworkGateState::checking, LocalNetworkGateState::granted},
                      GateCase{"StoredCheckingIsChecking", "checking", ProbeBehaviour::registers, LocalNetworkGateState::checking,
                               LocalNetworkGateState::granted},
                      GateCase{"StoredDeniedNowWorks", "denied", ProbeBehaviour::registers, LocalNetworkGateState::denied,
                               LocalNetworkGateState::granted},
                      GateCase{"StoredGrantedButSilent", "granted", ProbeBehaviour::silent, LocalNetworkGateState::granted,
                               LocalNetworkGateState::denied},
                      GateCase{"NoDaemonDeniesAtOnce", "granted", ProbeBehaviour::noDaemon, LocalNetworkGateState::granted,
                               LocalNetworkGateState::denied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gate, AListenerRegistrationGrantsADeniedGateAndAFalseOneChangesNothing) {
    quillora::testing::TempHome home;
    platform::Settings settings(QString::fromStdString((home.path() / "settings.ini").string()));
    settings.setValue("quillora.qr.lastGateState", "denied");
    LocalNetworkGate gate(settings, backends(ProbeBehaviour::silent), fastGate());
    gate.handleListenerRegistration(false);
    EXPECT_EQ(gate.state(), LocalNetworkGateState::denied);
    gate.handleListenerRegistration(true);
    EXPECT_EQ(gate.state(), LocalNetworkGateState::granted);
}

namespace {

// Both listeners with an in-process registry and the link's pairing list, on a temporary home.
struct SheetRig {
    quillora::testing::TempHome home;
    platform::net::InProcessServiceRegistry registry;
    platform::Settings settings{QString::fromStdString((home.path() / "settings.ini").string())};
    std::unique_ptr<listeners::V6ListenerCoordinator> coordinator;
    std::unique_ptr<listeners::V6ReconnectListener> reconnect;
    std::unique_ptr<link::PairingManager> pairingManager;
    QRPairingState state;

    // `listenersAdvertise` false: the listeners' advertisements are never confirmed, so only the
    // gate's own probe decides the gate.
    explicit SheetRig(std::chrono::milliseconds windowLifetime = 90s, bool listenersAdvertise = true,
                      std::string displayName = "Desk") {
        listeners::ListenerEnvironment environment;
        environment.supportFolder = home.path() / "data";
        environment.homeFolder = home.path();
        environment.publisher = listenersAdvertise ? platform::net::makeInProcessServicePublisher(registry)
                                                   : std::make_shared<ScriptedPublisher>(ProbeBehaviour::silent);
        environment.mainQueue = listeners::qtMainQueue();
        environment.macAppDeviceId = "MAC-DEVICE";
        environment.macDisplayName = displayName;
        environment.timings.pairingWindowLifetime = windowLifetime;
        coordinator = std::make_unique<listeners::V6ListenerCoordinator>(environment);
        reconnect = std::make_unique<listeners::V6ReconnectListener>(*coordinator);
        auto identity = link::DeviceIdentity::loadOrCreate(
            home.path(),
            [](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) {
                return std::make_shared<pairing::InMemoryKeyBlobStore>();
            },
            "Desk");
        pairingManager = std::make_unique<link::PairingManager>(home.path(), identity, nullptr);
        settings.setValue("quillora.qr.lastGateState", "granted");
    }
    QRPairingDependencies dependencies() {
        QRPairingDependencies d;
        d.coordinator = coordinator.get();
        d.reconnect = reconnect.get();
        d.pairingManager = pairingManager.get();
        d.state = &state;
        d.settings = &settings;
        d.probeBackends = backends(ProbeBehaviour::registers);
        d.timings.gate = fastGate();
        return d;
    }
};

} // namespace

TEST(QRPairingSheet, ShowsTheWindowsCodeAndStopsTheWindowWhenItGoes) {
    SheetRig rig;
    auto* sheet = new QRPairingView(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet->resize(360, 560);
    sheet->show();
    ASSERT_TRUE(waitFor([&] { return sheet->isShowingQRCode(); }));
    const auto payload = rig.coordinator->currentQR();
    ASSERT_TRUE(payload);
    EXPECT_EQ(sheet->currentURL(), QString::fromStdString(pairing::QRCodec::encode(*payload)));
    EXPECT_TRUE(sheet->pairingToken().has_value());
    EXPECT_TRUE(rig.reconnect->isRunning());
    delete sheet;
    EXPECT_FALSE(rig.coordinator->currentQR());
    EXPECT_FALSE(rig.pairingManager->pendingPairingToken());
}

// The computer's identity is made on the pairing list's worker (its key may be in a keyring that
// takes its time): the code, which needs nothing of it, shows as soon as the pairing window is
// ready, without a name under it; the computer's name follows once the identity is ready; an
// identity that fails takes the code away and says why.
TEST(QRPairingSheet, ShowsTheCodeWhileTheIdentityIsMadeAndNamesTheComputerOnceItIs) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "ready" : "failed");
        SheetRig rig;
        std::mutex lock;
        std::condition_variable wake;
        bool asked = false, answered = false;
        const fs::path home = rig.home.path();
        rig.pairingManager = std::make_unique<link::PairingManager>(
            home,
            [&, home, succeeds](const std::shared_ptr<pairing::KeyringCancellation>& cancellation) -> std::shared_ptr<link::DeviceIdentity> {
                std::unique_lock guard(lock);
                asked = true;
                while (!answered && !cancellation->cancelled()) wake.wait_for(guard, 20ms);
                if (!answered || !succeeds) throw link::DeviceIdentityError("keyring refused");
                return link::DeviceIdentity::loadOrCreate(
                    home,
                    [](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) {
                        return std::make_shared<pairing::InMemoryKeyBlobStore>();
                    },
                    "Desk");
            },
            nullptr, listeners::qtMainQueue());
        auto* sheet = new QRPairingView(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
        sheet->resize(360, 560);
        sheet->show();
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard guard(lock);
            return asked && sheet->qrPayloadReady() && sheet->gate() == LocalNetworkGateState::granted;
        }));
        ASSERT_EQ(rig.pairingManager->identityState(), link::PairingManager::IdentityState::pending);
        ASSERT_TRUE(waitFor([&] { return sheet->isShowingQRCode(); })) << "the code waited for the identity";
        EXPECT_FALSE(sheet->qrImage().isNull());
        const auto labels = sheet->findChildren<QLabel*>();
        EXPECT_TRUE(std::none_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Desk"; }));
        {
            std::lock_guard guard(lock);
            answered = true;
        }
        wake.notify_all();
        if (succeeds) {
            EXPECT_TRUE(waitFor([&] {
                const auto name = sheet->findChildren<QLabel*>();
                return std::any_of(name.begin(), name.end(), [](QLabel* l) { return l->text() == "Desk" && l->isVisible(); });
            })) << "the name never came";
            EXPECT_TRUE(sheet->isShowingQRCode());
        } else {
            ASSERT_TRUE(waitFor([&] { return rig.pairingManager->identityState() == link::PairingManager::IdentityState::failed; }));
            QCoreApplication::processEvents();
            EXPECT_FALSE(sheet->isShowingQRCode());
            EXPECT_TRUE(sheet->qrImage().isNull());
            // The card says why there is no code and what to do, instead of staying blank.
            auto* card = sheet->findChild<QLabel*>(QStringLiteral("qrCard"));
            ASSERT_NE(card, nullptr);
            EXPECT_TRUE(card->isVisible());
            EXPECT_EQ(card->text(), "This computer's pairing key can't be read. Unlock your keyring, then open this again.");
        }
        delete sheet;
    }
}

// The identity is settled on its worker and another reader takes the result up before the posted
// news runs on the main thread: the sheet still names the computer under its code.
TEST(QRPairingSheet, NamesTheComputerWhenTheIdentityWasTakenUpBeforeItsNews) {
    SheetRig rig;
    std::mutex lock;
    std::condition_variable wake;
    bool answered = false;
    std::vector<std::function<void()>> held; // the news posted to the main thread, run when the test says
    const fs::path home = rig.home.path();
    rig.pairingManager = std::make_unique<link::PairingManager>(
        home,
        [&, home](const std::shared_ptr<pairing::KeyringCancellation>& cancellation) -> std::shared_ptr<link::DeviceIdentity> {
            std::unique_lock guard(lock);
            while (!answered && !cancellation->cancelled()) wake.wait_for(guard, 20ms);
            if (!answered) throw link::DeviceIdentityError("cancelled");
            return link::DeviceIdentity::loadOrCreate(
                home,
                [](const std::string&, const std::shared_ptr<pairing::KeyringCancellation>&) {
                    return std::make_shared<pairing::InMemoryKeyBlobStore>();
                },
                "Desk");
        },
        nullptr,
        [&](std::function<void()> work) {
            std::lock_guard guard(lock);
            held.push_back(std::move(work));
            wake.notify_all();
        });
    auto* sheet = new QRPairingView(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet->resize(360, 560);
    sheet->show();
    ASSERT_TRUE(waitFor([&] { return sheet->qrPayloadReady() && sheet->gate() == LocalNetworkGateState::granted; }));
    const auto named = [&] {
        const auto labels = sheet->findChildren<QLabel*>();
        return std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "Desk" && l->isVisible(); });
    };
    EXPECT_FALSE(named());
    {
        std::unique_lock guard(lock);
        answered = true;
        wake.notify_all();
        ASSERT_TRUE(wake.wait_for(guard, 30s, [&] { return !held.empty(); }));
    }
    // Another reader looks first.
    ASSERT_EQ(rig.pairingManager->identityState(), link::PairingManager::IdentityState::ready);
    std::vector<std::function<void()>> news;
    {
        std::lock_guard guard(lock);
        news.swap(held);
    }
    for (auto& n : news) n();
    ASSERT_TRUE(waitFor([&] { return sheet->isShowingQRCode(); }));
    EXPECT_TRUE(waitFor(named));
    delete sheet;
}

TEST(QRPairingSheet, HidingItsWindowEndsThePairingAndShowingItAgainOpensANewOne) {
    SheetRig rig;
    QWidget gallery;
    gallery.resize(360, 560);
    auto* sheet = new QRPairingView(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {}, &gallery);
    sheet->resize(360, 560);
    gallery.show();
    ASSERT_TRUE(waitFor([&] { return sheet->isShowingQRCode() && !rig.registry.browse("_qlora-pair._tcp").empty(); }));
    const auto first = rig.coordinator->currentQR();
    ASSERT_TRUE(first);

    gallery.hide();
    EXPECT_FALSE(rig.coordinator->currentQR());
    EXPECT_FALSE(rig.pairingManager->pendingPairingToken());
    EXPECT_TRUE(waitFor([&] { return rig.registry.browse("_qlora-pair._tcp").empty(); }))
        << "the pairing service is still advertised";

    gallery.show();
    ASSERT_TRUE(waitFor([&] { return sheet->isShowingQRCode(); }));
    const auto second = rig.coordinator->currentQR();
    ASSERT_TRUE(second);
    EXPECT_NE(second->pairSessionId, first->pairSessionId);
    EXPECT_TRUE(sheet->pairingToken().has_value());
}

// The app becoming active asks the gate to probe again, not more often than its spacing allows;
// "Re-check" always probes.
TEST(QRPairingSheet, TheAppBecomingActiveRechecksTheGateWithinItsSpacing) {
    for (const auto spacing : {std::chrono::milliseconds(60'000), std::chrono::milliseconds(0)}) {
        SCOPED_TRACE(spacing.count());
        SheetRig rig;
        auto publisher = std::make_shared<ScriptedPublisher>(ProbeBehaviour::registers);
        auto dependencies = rig.dependencies();
        dependencies.probeBackends = {publisher, [](std::string) { return std::make_unique<QuietBrowser>(); }};
        dependencies.timings.gate.recheckSpacing = spacing;
        QRPairingView sheet(dependencies, QStringLiteral("192.0.2.1"), std::nullopt, [] {});
        sheet.show();
        ASSERT_TRUE(waitFor([&] { return publisher->publications == 1; }));
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        EXPECT_EQ(publisher->publications, spacing.count() == 0 ? 2 : 1);
        const int before = publisher->publications;
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        EXPECT_EQ(publisher->publications, before) << "only becoming active probes";
    }
}

// A window whose code cannot be drawn (a name far too long for any code) still shows the white
// card with the app's mark in its centre, and says no code is shown.
TEST(QRPairingSheet, ACardWithoutACodeKeepsItsCentreBadge) {
    SheetRig rig(90s, true, std::string(4000, 'D'));
    QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return !sheet.qrImage().isNull(); }));
    EXPECT_FALSE(sheet.isShowingQRCode());
    const QImage card = sheet.qrImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = card.devicePixelRatio();
    const QPointF centre(card.width() / 2.0, card.height() / 2.0);
    auto dark = [&](QPointF offsetPoints) { return qGray(card.pixel((centre + offsetPoints * ratio).toPoint())) < 100; };
    EXPECT_TRUE(dark({0, 0})) << "the mark's dot";
    EXPECT_TRUE(dark({-8.8, -8.0})) << "a corner of the mark's viewfinder";
    EXPECT_FALSE(dark({-60, -60})) << "no code around it: the card is white";
    EXPECT_FALSE(dark({60, 60}));
}

// Titles semibold (not bold), "Refreshed" medium, and the quiet lines (the computer's name under
// the code, the no-network hint) in the palette's tertiary (placeholder) colour.
TEST(QRPairingSheet, TextsUseTheirWeightsAndTheQuietLinesTheTertiaryColour) {
    SheetRig rig;
    QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.isShowingQRCode(); }));
    auto label = [&](const QString& text) -> QLabel* {
        for (auto* l : sheet.findChildren<QLabel*>())
            if (l->text() == text) return l;
        return nullptr;
    };
    for (const char* title : {"Pair iPad", "Local Network required", "1"}) {
        SCOPED_TRACE(title);
        auto* l = label(QString::fromUtf8(title));
        ASSERT_TRUE(l);
        EXPECT_EQ(l->font().weight(), QFont::DemiBold);
    }
    // The step's number is quieter than the title: the text colour at 65 %.
    auto* numberFade = qobject_cast<QGraphicsOpacityEffect*>(label(QStringLiteral("1"))->graphicsEffect());
    ASSERT_TRUE(numberFade);
    EXPECT_DOUBLE_EQ(numberFade->opacity(), 0.65);
    auto* refreshed = label(QStringLiteral("Refreshed"));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->font().weight(), QFont::Medium);
    const QColor tertiary = sheet.palette().color(QPalette::PlaceholderText);
    for (const char* quiet : {"Desk", "Connect to Wi-Fi to generate a QR code"}) {
        SCOPED_TRACE(quiet);
        auto* l = label(QString::fromUtf8(quiet));
        ASSERT_TRUE(l);
        ASSERT_TRUE(l->styleSheet().contains(QStringLiteral("rgba(%1, %2, %3, %4)")
                                                 .arg(tertiary.red())
                                                 .arg(tertiary.green())
                                                 .arg(tertiary.blue())
                                                 .arg(tertiary.alpha())))
            << l->styleSheet().toStdString();
    }
}

TEST(QRPairingSheet, WithoutAnAddressShowsNoCode) {
    SheetRig rig;
    QRPairingView sheet(rig.dependencies(), std::nullopt, std::nullopt, [] {});
    sheet.show();
    QTest::qWait(200);
    EXPECT_FALSE(sheet.isShowingQRCode());
}

TEST(QRPairingSheet, RenewsTheWindowJustBeforeItExpiresAndSaysRefreshed) {
    // A window of 8 s renewed 3 s before it ends: one renewal every 5 s, the notice held for 2 s.
    SheetRig rig(8s);
    auto dependencies = rig.dependencies();
    dependencies.timings.renewalLead = 3s;
    QRPairingView sheet(dependencies, QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.isShowingQRCode(); }));
    const auto first = sheet.currentURL();
    ASSERT_TRUE(waitFor([&] { return sheet.currentURL() != first; }));
    EXPECT_TRUE(sheet.isShowingQRCode());
    // "Refreshed" fades in over 0.3 s (ease-in), stays, and fades out over 0.5 s (ease-out).
    ASSERT_TRUE(sheet.refreshedFade());
    EXPECT_TRUE(waitFor([&] { return sheet.refreshedOpacity() == 1.0; }));
    EXPECT_EQ(sheet.refreshedFade()->duration(), 300);
    // The desktop's cubic ease-in: slow to leave, quickening.
    EXPECT_EQ(sheet.refreshedFade()->easingCurve().type(), QEasingCurve::BezierSpline);
    EXPECT_LT(sheet.refreshedFade()->easingCurve().valueForProgress(0.5), 0.4);
    EXPECT_TRUE(waitFor([&] { return sheet.refreshedFade()->endValue().toDouble() == 0.0; }));
    EXPECT_EQ(sheet.refreshedFade()->duration(), 500);
    // Its ease-out: quick at first, settling.
    EXPECT_EQ(sheet.refreshedFade()->easingCurve().type(), QEasingCurve::BezierSpline);
    EXPECT_GT(sheet.refreshedFade()->easingCurve().valueForProgress(0.5), 0.6);
    EXPECT_TRUE(waitFor([&] { return sheet.refreshedOpacity() == 0.0; }));
}

// While the gate is undecided the sheet shows a 76 px circle with a progress indicator in it; with
// no token (five tablets paired) the code's white card holds a progress indicator instead of a code;
// the code itself carries the tray mark on a white square in its middle.
TEST(QRPairingSheet, CheckingPlaceholderAndTheMarkInTheCode) {
    {
        SheetRig rig;
        rig.settings.remove("quillora.qr.lastGateState");
        auto dependencies = rig.dependencies();
        dependencies.probeBackends = backends(ProbeBehaviour::silent);
        dependencies.timings.gate.budget = 60s;
        QRPairingView sheet(dependencies, QStringLiteral("192.0.2.1"), std::nullopt, [] {});
        sheet.resize(360, 560);
        sheet.show();
        auto* circle = sheet.findChild<QWidget*>("checkingCircle");
        ASSERT_TRUE(circle);
        ASSERT_TRUE(waitFor([&] { return circle->isVisible(); }));
        EXPECT_EQ(circle->size(), QSize(76, 76));
        auto* progress = circle->findChild<QWidget*>("progress");
        ASSERT_TRUE(progress);
        EXPECT_TRUE(progress->isVisible());
    }
    {
        SheetRig rig;
        for (int i = 0; i < 5; ++i)
            rig.pairingManager->upsertTrustedIPad(QString::number(i), QStringLiteral("iPad"), QByteArray("k"), std::nullopt);
        QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
        sheet.resize(360, 560);
        sheet.show();
        auto* card = sheet.findChild<QWidget*>("placeholderCard");
        ASSERT_TRUE(card);
        ASSERT_TRUE(waitFor([&] { return card->isVisible(); }));
        EXPECT_FALSE(sheet.isShowingQRCode());
        auto* progress = card->findChild<QWidget*>("progress");
        ASSERT_TRUE(progress);
        EXPECT_TRUE(progress->isVisible());
    }
    SheetRig rig;
    QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.isShowingQRCode(); }));
    const QImage code = sheet.qrImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = code.devicePixelRatio();
    const QPointF centre(code.width() / 2.0, code.height() / 2.0);
    auto dark = [&](QPointF offsetPoints) {
        const QPoint at = (centre + offsetPoints * ratio).toPoint();
        return qGray(code.pixel(at)) < 100;
    };
    // The mark's dot at the middle and a corner of its viewfinder are dark; the square's margin
    // around the mark is white.
    EXPECT_TRUE(dark({0, 0}));
    EXPECT_TRUE(dark({-8.8, -8.0})) << "the viewfinder's corner";
    EXPECT_FALSE(dark({-4.5, -4.5})) << "inside the viewfinder, beside the dot";
    EXPECT_FALSE(dark({-15.5, 0})) << "the white square's margin";
}

// A gate change crosses the panels over: a picture of the permission panel fades out over the
// code's panel in 0.2 s, easing out (held half-way to look at it), and nothing is left over it
// afterwards. With reduce motion the new panel shows at once.
TEST(QRPairingSheet, GateChangesCrossOverUnlessMotionIsReduced) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduce motion" : "motion");
        library::GalleryMotion::setReduceMotionSource([reduce] { return reduce; });
        SheetRig rig(90s, false);
        rig.settings.setValue("quillora.qr.lastGateState", "denied");
        auto publisher = std::make_shared<ScriptedPublisher>(ProbeBehaviour::noDaemon);
        auto dependencies = rig.dependencies();
        dependencies.probeBackends = {publisher, [](std::string) { return std::make_unique<QuietBrowser>(); }};
        dependencies.timings.gate.recheckSpacing = 0ms;
        QRPairingView sheet(dependencies, QStringLiteral("192.0.2.1"), std::nullopt, [] {});
        sheet.resize(360, 560);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        ASSERT_TRUE(waitFor([&] { return publisher->publications >= 1; }));
        EXPECT_EQ(sheet.gate(), LocalNetworkGateState::denied);
        QWidget* permission = sheet.currentPanel();
        ASSERT_TRUE(permission->findChild<QWidget*>("permissionCircle"));
        EXPECT_FALSE(sheet.panelTransition()) << "the panel chosen at appearance shows at once";

        // The daemon is back: "Re-check" probes, the probe registers, the gate opens. The change
        // comes through the event loop; the crossing it starts is held at its start to look at.
        publisher->behaviour = ProbeBehaviour::registers;
        bool changed = false;
        QPointer<QVariantAnimation> transition;
        QObject::connect(&sheet.localNetworkGate(), &LocalNetworkGate::stateChanged, &sheet, [&] {
            changed = true;
            transition = sheet.panelTransition();
            if (transition) transition->pause();
        });
        auto* recheck = sheet.findChild<QPushButton*>("recheckButton");
        ASSERT_TRUE(recheck);
        QTest::mouseClick(recheck, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return changed; }));
        ASSERT_EQ(sheet.gate(), LocalNetworkGateState::granted);
        EXPECT_NE(sheet.currentPanel(), permission);
        if (reduce) {
            EXPECT_FALSE(transition);
            EXPECT_FALSE(sheet.findChild<QWidget*>("leavingPanel"));
            continue;
        }
        ASSERT_TRUE(transition);
        EXPECT_EQ(transition->duration(), 200);
        transition->setCurrentTime(100);
        auto* leaving = sheet.findChild<QWidget*>("leavingPanel");
        ASSERT_TRUE(leaving);
        EXPECT_TRUE(leaving->isVisible());
        // Ease-out: more than half gone at half the time.
        EXPECT_GT(sheet.leavingPanelOpacity(), 0.0);
        EXPECT_LT(sheet.leavingPanelOpacity(), 0.5);
        // ...while the coming panel fades in: more than half there, not yet whole.
        EXPECT_GT(sheet.enteringPanelOpacity(), 0.5);
        EXPECT_LT(sheet.enteringPanelOpacity(), 1.0);
        EXPECT_DOUBLE_EQ(sheet.enteringPanelOpacity() + sheet.leavingPanelOpacity(), 1.0);
        // The code's panel comes here, and the computer's name line comes with it in the same fade.
        ASSERT_TRUE(sheet.isShowingQRCode());
        EXPECT_DOUBLE_EQ(sheet.nameLineOpacity(), sheet.enteringPanelOpacity());
        QPointer<QWidget> picture(leaving);
        transition->resume();
        ASSERT_TRUE(waitFor([&] { return !sheet.panelTransition() && !picture; }));
        EXPECT_TRUE(waitFor([&] { return sheet.isShowingQRCode(); }));
        EXPECT_FALSE(sheet.currentPanel()->graphicsEffect()) << "at rest the panel paints plainly";
        EXPECT_EQ(sheet.nameLineOpacity(), 1.0);
    }
    library::GalleryMotion::setReduceMotionSource({});
}

// The sheet's symbols are drawn, not written with characters: the back button's chevron, the
// wireless sign with its warning on an orange circle, and the crossed-out wireless sign; the code's
// card throws a soft shadow below and beside it.
TEST(QRPairingSheet, DrawsItsSymbolsAndTheCardsShadow) {
    auto noCharacters = [](QWidget& sheet) {
        for (auto* label : sheet.findChildren<QLabel*>())
            for (const QString& c : {QStringLiteral("⚠"), QStringLiteral("⌀"), QStringLiteral("‹")})
                EXPECT_FALSE(label->text().contains(c)) << label->text().toStdString();
    };
    {
        SheetRig rig;
        rig.settings.setValue("quillora.qr.lastGateState", "denied");
        auto dependencies = rig.dependencies();
        dependencies.probeBackends = backends(ProbeBehaviour::noDaemon);
        QRPairingView sheet(dependencies, QStringLiteral("192.0.2.1"), std::nullopt, [] {});
        sheet.show();
        auto* circle = sheet.findChild<QWidget*>("permissionCircle");
        ASSERT_TRUE(circle);
        ASSERT_TRUE(waitFor([&] { return circle->isVisible(); }));
        EXPECT_EQ(circle->size(), QSize(76, 76));
        auto* warning = circle->findChild<QWidget*>("wifi.exclamationmark");
        ASSERT_TRUE(warning);
        const QImage picture = circle->grab().toImage();
        const QColor edge = picture.pixelColor(picture.width() / 2, 4);
        // The circle is orange at 12 %: its edge leans orange over the background.
        EXPECT_GT(edge.red(), edge.blue());
        auto* back = sheet.findChild<QAbstractButton*>("qrBackButton");
        ASSERT_TRUE(back);
        EXPECT_EQ(back->text(), "iPad");
        noCharacters(sheet);
    }
    {
        SheetRig rig;
        QRPairingView sheet(rig.dependencies(), std::nullopt, std::nullopt, [] {});
        sheet.show();
        QWidget* slash = nullptr;
        ASSERT_TRUE(waitFor([&] {
            slash = sheet.findChild<QWidget*>("wifi.slash");
            return slash && slash->isVisible();
        }));
        noCharacters(sheet);
    }
    SheetRig rig;
    QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet.resize(360, 560);
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.isShowingQRCode() && !sheet.panelTransition(); }));
    auto* card = sheet.findChild<QWidget*>("qrCard");
    ASSERT_TRUE(card);
    QWidget* panel = card->parentWidget();
    const QImage picture = panel->grab().toImage();
    const QRect c = card->geometry();
    auto grey = [&](int x, int y) { return qGray(picture.pixel(x, y)); };
    const int far = grey(c.left() - 40 > 0 ? c.left() - 40 : 0, c.center().y());
    EXPECT_LT(grey(c.left() - 2, c.center().y() + 4), far) << "a shadow beside the card";
    EXPECT_LT(grey(c.center().x(), c.bottom() + 4), far) << "a shadow below the card";
    EXPECT_GT(grey(c.left() - 3, c.top() + 1), grey(c.left() - 3, c.bottom() - 1)) << "the shadow falls down";
}

TEST(QRPairingSheet, APairedNameLaysTheCelebrationOverTheSheetUntilItIsDismissed) {
    SheetRig rig;
    int backs = 0;
    QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [&] { ++backs; });
    sheet.show();
    rig.state.setPairedIPadName(QStringLiteral("Studio"));
    EXPECT_TRUE(sheet.isCelebrating());
    ASSERT_TRUE(waitFor([&] { return backs == 1; }, 20s));
    ASSERT_TRUE(waitFor([&] { return !rig.state.pairedIPadName().has_value(); }));
    EXPECT_FALSE(sheet.isCelebrating());
}

// The celebration as drawn at moments of its sequence: both devices drawn in thin lines, then the
// pulses with their tails trailing behind them and the accent shadows round their cores.
TEST(PairingCelebration, DrawsTheDevicesAndThePulsesWithTheirTailsAndShadows) {
    PairingCelebrationView view(QStringLiteral("Studio"), QStringLiteral("Desk"), [] {});
    view.resize(360, 560);
    // Where the sequence puts things at this size (see the layout): the device row's middle line,
    // the iPad's glyph, the Mac's, and the track's middle.
    const int y = 154;
    const QImage entered = view.renderAt(1000);
    auto grey = [](const QImage& image, int x, int yy) { return qGray(image.pixel(x, yy)); };
    EXPECT_GT(grey(entered, 52, y), 110) << "the iPad's left edge";
    EXPECT_LT(grey(entered, 75, y), 80) << "inside the iPad's screen";
    EXPECT_GT(grey(entered, 267, y - 4), 110) << "the laptop screen's left edge";
    // At 1.7 s the iPad's pulse is at x 138.75 heading right, the Mac's at 221.25 heading left.
    const QImage pulses = view.renderAt(1700);
    const QImage before = view.renderAt(900);
    auto channel = [](const QImage& image, int x, int yy, int which) {
        const QRgb c = image.pixel(x, yy);
        return which == 0 ? qRed(c) : which == 1 ? qGreen(c) : qBlue(c);
    };
    // The tails, faint as they are: the accent added over a stretch behind each pulse (cyan left of
    // the iPad's, magenta right of the Mac's) against the same stretch ahead of it, where only the
    // pulse's round glow reaches.
    auto added = [&](int from, int to, int which) {
        long sum = 0;
        for (int x = from; x <= to; ++x)
            for (int yy = y - 4; yy <= y + 4; ++yy) sum += channel(pulses, x, yy, which) - channel(before, x, yy, which);
        return sum;
    };
    const long behindIPad = added(101, 126, 1), aheadOfIPad = added(152, 177, 1);
    const long behindMac = added(234, 259, 0), aheadOfMac = added(183, 208, 0);
    EXPECT_GT(behindIPad - aheadOfIPad, 450) << behindIPad << " behind the iPad's pulse, " << aheadOfIPad << " ahead";
    EXPECT_GT(behindMac - aheadOfMac, 450) << behindMac << " behind the Mac's pulse, " << aheadOfMac << " ahead";
    // The cores' accent shadows: just off each core the accent shows strongly.
    EXPECT_GT(channel(pulses, 143, y, 1) - channel(pulses, 143, y, 0), 40) << "the iPad core's cyan shadow";
    EXPECT_GT(channel(pulses, 217, y, 0) - channel(pulses, 217, y, 1), 40) << "the Mac core's magenta shadow";
    // The cores themselves are white.
    EXPECT_GT(grey(pulses, 139, y), 180);
}

TEST(AddIPadPage, PairIPadOpensTheSheetWithOneTokenAndBackReturnsToTheSellPage) {
    SheetRig rig;
    ConnectionState connection;
    connection.setPairingManager(rig.pairingManager.get());
    int tokens = 0;
    AddIPadView::Hooks hooks;
    hooks.generatePairingToken = [&]() -> std::optional<QString> {
        ++tokens;
        return rig.pairingManager->generatePairingToken();
    };
    hooks.makeQRSheet = [&](const QString& token, std::function<void()> onBack) {
        return new QRPairingView(rig.dependencies(), QStringLiteral("192.0.2.1"), token, std::move(onBack));
    };
    AddIPadView page(&connection, rig.state, hooks);
    page.resize(360, 600);
    page.show();
    EXPECT_FALSE(page.isShowingDeviceLimitNote());
    QTest::mouseClick(page.pairButton(), Qt::LeftButton);
    EXPECT_EQ(tokens, 1);
    ASSERT_EQ(page.detailScreen(), AddIPadView::DetailScreen::qr);
    ASSERT_TRUE(page.qrSheet());
    ASSERT_TRUE(waitFor([&] { return page.qrSheet()->isShowingQRCode(); }));
    page.returnFromQR();
    EXPECT_EQ(page.detailScreen(), AddIPadView::DetailScreen::sell);
    EXPECT_FALSE(rig.coordinator->currentQR().has_value());
}

// "Pair iPad" pushes the sheet in from the trailing edge while the sell page fades and slides
// 15 px to the left; going back reverses it. With reduced motion the two cross-fade over 0.16 s
// and nothing moves. Each switch is stopped half-way to look at it.
TEST(AddIPadPage, TheScreensSlideOrCrossFadeAsMotionAllows) {
    for (const bool reduce : {false, true}) {
        SCOPED_TRACE(reduce ? "reduced motion" : "full motion");
        SheetRig rig;
        ConnectionState connection;
        connection.setPairingManager(rig.pairingManager.get());
        AddIPadView::Hooks hooks;
        hooks.generatePairingToken = [&]() -> std::optional<QString> { return rig.pairingManager->generatePairingToken(); };
        hooks.makeQRSheet = [&](const QString& token, std::function<void()> onBack) {
            return new QRPairingView(rig.dependencies(), QStringLiteral("192.0.2.1"), token, std::move(onBack));
        };
        hooks.reduceMotion = [reduce] { return reduce; };
        AddIPadView page(&connection, rig.state, hooks);
        page.resize(360, 600);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        auto halfWay = [&] {
            QVariantAnimation* transition = page.transition();
            EXPECT_TRUE(transition);
            if (!transition) return;
            EXPECT_EQ(transition->duration(), reduce ? 160 : 380);
            transition->pause();
            transition->setCurrentTime(transition->duration() / 2);
        };
        QTest::mouseClick(page.pairButton(), Qt::LeftButton);
        ASSERT_TRUE(page.qrSheet());
        halfWay();
        EXPECT_GT(page.sellSnapshotOpacity(), 0.0);
        EXPECT_LT(page.sellSnapshotOpacity(), 1.0);
        if (reduce) {
            EXPECT_EQ(page.qrSheet()->x(), 0);
            EXPECT_EQ(page.sellSnapshotOffset(), 0.0);
        } else {
            EXPECT_GT(page.qrSheet()->x(), 0) << "the sheet comes from the trailing edge";
            EXPECT_LT(page.qrSheet()->x(), page.width());
            EXPECT_LT(page.sellSnapshotOffset(), 0.0);
            EXPECT_GT(page.sellSnapshotOffset(), -15.0);
        }
        page.transition()->resume();
        ASSERT_TRUE(waitFor([&] { return !page.transition(); }));
        EXPECT_EQ(page.qrSheet()->x(), 0);
        EXPECT_FALSE(page.sellSnapshot());
        EXPECT_FALSE(page.findChild<QPushButton*>("pairIPadButton")->isVisible()) << "the hidden sell page takes no clicks";

        page.returnFromQR();
        halfWay();
        QPointer<QRPairingView> leaving = page.findChild<QRPairingView*>();
        ASSERT_TRUE(leaving);
        if (!reduce) {
            EXPECT_GT(leaving->x(), 0) << "the sheet leaves towards the trailing edge";
            EXPECT_LT(page.sellSnapshotOffset(), 0.0);
        }
        page.transition()->resume();
        ASSERT_TRUE(waitFor([&] { return !page.transition() && !leaving; }));
        EXPECT_EQ(page.detailScreen(), AddIPadView::DetailScreen::sell);
        EXPECT_TRUE(page.pairButton()->isVisible());
    }
}

// The early-access link reads in two colours, the note secondary and the request in the accent,
// and the whole link opens the mail.
// The add-iPad page's back button draws its chevron (no character for it), reads "Back", and its
// whole padded rectangle runs the page's back action, its corner as well as its title.
TEST(AddIPadPage, TheBackButtonDrawsItsChevronAndLeadsBack) {
    SheetRig rig;
    int backs = 0;
    AddIPadView::Hooks hooks;
    hooks.onBack = [&] { ++backs; };
    AddIPadView page(nullptr, rig.state, hooks);
    page.resize(360, 600);
    page.show();
    auto* back = page.findChild<QAbstractButton*>("addIPadBackButton");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text(), "Back");
    EXPECT_EQ(back->accessibleName(), "Back");
    for (auto* b : page.findChildren<QAbstractButton*>()) EXPECT_FALSE(b->text().contains(QStringLiteral("‹")));
    for (auto* l : page.findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains(QStringLiteral("‹")));
    // The chevron's strokes lie in its 12 px box after the 8 px padding, in the palette's Mid.
    QPalette marked = back->palette();
    marked.setColor(QPalette::Mid, QColor(255, 0, 0));
    back->setPalette(marked);
    const QImage shot = back->grab().toImage();
    int red = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 8; x < 20; ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 150 && c.green() < 100 && c.blue() < 100) ++red;
        }
    EXPECT_GT(red, 6) << "a drawn chevron before the title";
    QTest::mouseClick(back, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseClick(back, Qt::LeftButton, {}, QPoint(back->width() - 4, back->height() / 2));
    EXPECT_EQ(backs, 2);
}

TEST(AddIPadPage, TheEarlyAccessLinkHasTwoColoursAndOneAction) {
    SheetRig rig;
    int mails = 0;
    AddIPadView::Hooks hooks;
    hooks.openEarlyAccessMail = [&] { ++mails; };
    AddIPadView page(nullptr, rig.state, hooks);
    page.resize(360, 600);
    page.show();
    auto* link = page.findChild<QPushButton*>("earlyAccessLink");
    ASSERT_TRUE(link);
    auto* note = link->findChild<QLabel*>("earlyAccessNote");
    auto* request = link->findChild<QLabel*>("earlyAccessRequest");
    ASSERT_TRUE(note && request);
    EXPECT_EQ(note->text(), "iPad app coming soon.");
    EXPECT_EQ(request->text(), "Request early access");
    const QImage shot = link->grab().toImage();
    auto inkOf = [&](QLabel* label) {
        // The most saturated pixel of the label's text.
        const QRect area(label->mapTo(link, QPoint(0, 0)), label->size());
        QColor best;
        int saturation = -1;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                if (c.hsvSaturation() > saturation) saturation = c.hsvSaturation(), best = c;
            }
        return best;
    };
    EXPECT_GT(inkOf(request).hsvSaturation(), inkOf(note).hsvSaturation() + 60) << "the request is not in the accent";
    QTest::mouseClick(link, Qt::LeftButton, {}, request->mapTo(link, request->rect().center()));
    QTest::mouseClick(link, Qt::LeftButton, {}, note->mapTo(link, note->rect().center()));
    EXPECT_EQ(mails, 2);
}

TEST(AddIPadPage, FivePairedTabletsDisableTheButtonAndShowTheNote) {
    SheetRig rig;
    ConnectionState connection;
    connection.setPairingManager(rig.pairingManager.get());
    std::vector<ConnectionState::PairedIPad> four;
    for (int i = 0; i < 4; ++i) four.push_back({QString::number(i), QStringLiteral("iPad")});
    connection.setPairedIPads(four);
    AddIPadView page(&connection, rig.state, {});
    EXPECT_TRUE(page.pairButton()->isEnabled());
    EXPECT_FALSE(page.isShowingDeviceLimitNote());
    four.push_back({QStringLiteral("4"), QStringLiteral("iPad")});
    connection.setPairedIPads(four);
    EXPECT_FALSE(page.pairButton()->isEnabled());
    EXPECT_TRUE(page.isShowingDeviceLimitNote());
    // Without a connection state the button stays enabled and does nothing.
    AddIPadView bare(nullptr, rig.state, {});
    EXPECT_TRUE(bare.pairButton()->isEnabled());
    bare.beginPairing();
    EXPECT_EQ(bare.detailScreen(), AddIPadView::DetailScreen::sell);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// Qt's warnings about painting, gathered while it lives.
struct PainterWarnings {
    PainterWarnings() {
        seen().clear();
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg && (text.contains("QPainter") || text.contains("paint device") || text.contains("Painter")))
                seen().push_back(text);
        });
    }
    ~PainterWarnings() { qInstallMessageHandler(previous); }
    static std::vector<QString>& seen() {
        static std::vector<QString> list;
        return list;
    }
    QtMessageHandler previous;
};

} // namespace

// The sheet on a computer where nothing can be advertised (no daemon), opened from the add-iPad
// page as the gallery hosts it (under an opacity effect): it decides that the local network is
// missing, shows the steps and paints every state without a single painter warning.
TEST(QRPairingSheet, PaintsWithoutPainterWarningsWhenTheNetworkIsMissing) {
    SheetRig rig;
    PainterWarnings warnings;
    ConnectionState connection;
    connection.setPairingManager(rig.pairingManager.get());
    AddIPadView::Hooks hooks;
    hooks.generatePairingToken = [&]() -> std::optional<QString> { return rig.pairingManager->generatePairingToken(); };
    hooks.makeQRSheet = [&](const QString& token, std::function<void()> onBack) {
        auto deps = rig.dependencies();
        deps.probeBackends = backends(ProbeBehaviour::noDaemon);
        return new QRPairingView(deps, QStringLiteral("192.0.2.1"), token, std::move(onBack));
    };
    QWidget host;
    host.setAttribute(Qt::WA_TranslucentBackground);
    host.resize(360, 600);
    auto* page = new AddIPadView(&connection, rig.state, hooks);
    page->setParent(&host);
    page->setGeometry(host.rect());
    page->setGraphicsEffect(new QGraphicsOpacityEffect(page));
    host.show();
    QTest::mouseClick(page->pairButton(), Qt::LeftButton);
    ASSERT_TRUE(page->qrSheet());
    ASSERT_TRUE(waitFor([&] { return rig.settings.stringValue("quillora.qr.lastGateState") == "denied"; }));
    // The step reads as one line, not a column of single words.
    QLabel* step = nullptr;
    for (auto* label : page->qrSheet()->findChildren<QLabel*>())
        if (label->text() == "Start the Avahi service (avahi-daemon)") step = label;
    ASSERT_NE(step, nullptr);
    ASSERT_TRUE(waitFor([&] { return step->isVisible(); }));
    EXPECT_LT(step->height(), step->fontMetrics().height() * 3 / 2) << "the step broke over lines";
    EXPECT_GE(step->width(), step->fontMetrics().horizontalAdvance(step->text()));
    for (int i = 0; i < 5; ++i) {
        host.grab();
        host.repaint();
        QTest::qWait(50);
    }
    rig.state.setPairedIPadName(QStringLiteral("Studio"));
    for (int i = 0; i < 5; ++i) {
        host.grab();
        QTest::qWait(50);
    }
    for (const auto& w : PainterWarnings::seen()) ADD_FAILURE() << w.toStdString();
    EXPECT_TRUE(PainterWarnings::seen().empty());
}
