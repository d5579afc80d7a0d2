// The pairing pages on the test display: the local-network gate's transitions with an in-process
// probe, the QR sheet over real listeners (its code, its window renewal, its celebration) and the
// add-iPad page's navigation and device limit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QTest>

#include "quillora/ipad/views/AddIPadView.h"
#include "quillora/ipad/views/QRPairingView.h"
#include "quillora/pairing/PairSession.h"
#include "quillora/testing/TempHome.h"

using namespace quillora;
using namespace quillora::ipad;
using namespace quillora::ipad::views;
using namespace std::chrono_literals;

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

    explicit SheetRig(std::chrono::milliseconds windowLifetime = 90s) {
        listeners::ListenerEnvironment environment;
        environment.supportFolder = home.path() / "data";
        environment.homeFolder = home.path();
        environment.publisher = platform::net::makeInProcessServicePublisher(registry);
        environment.mainQueue = listeners::qtMainQueue();
        environment.macAppDeviceId = "MAC-DEVICE";
        environment.macDisplayName = "Desk";
        environment.timings.pairingWindowLifetime = windowLifetime;
        coordinator = std::make_unique<listeners::V6ListenerCoordinator>(environment);
        reconnect = std::make_unique<listeners::V6ReconnectListener>(*coordinator);
        auto identity = link::DeviceIdentity::loadOrCreate(
            home.path(), [](const std::string&) { return std::make_shared<pairing::InMemoryKeyBlobStore>(); }, "Desk");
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

TEST(QRPairingSheet, WithoutAnAddressShowsNoCode) {
    SheetRig rig;
    QRPairingView sheet(rig.dependencies(), std::nullopt, std::nullopt, [] {});
    sheet.show();
    QTest::qWait(200);
    EXPECT_FALSE(sheet.isShowingQRCode());
}

TEST(QRPairingSheet, RenewsTheWindowJustBeforeItExpiresAndSaysRefreshed) {
    SheetRig rig(6s);
    QRPairingView sheet(rig.dependencies(), QStringLiteral("192.0.2.1"), std::nullopt, [] {});
    sheet.show();
    ASSERT_TRUE(waitFor([&] { return sheet.isShowingQRCode(); }));
    const auto first = sheet.currentURL();
    ASSERT_TRUE(waitFor([&] { return sheet.currentURL() != first; }));
    EXPECT_TRUE(sheet.isShowingQRCode());
    // "Refreshed" fades in, stays, and fades out again.
    EXPECT_TRUE(waitFor([&] { return sheet.refreshedOpacity() == 1.0; }));
    EXPECT_TRUE(waitFor([&] { return sheet.refreshedOpacity() > 0 && sheet.refreshedOpacity() < 1.0; }));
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
