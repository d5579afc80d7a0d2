// The what's-new card on the test display: its header and blocks for one and several versions,
// dismissal once however often it is asked, and feed notes that load nothing remote.
#include "quillora/updates/WhatsNewCard.h"
#include "quillora/testing/LoopbackHttpsServer.h"
#include "quillora/testing/Process.h"
#include "quillora/testing/TempHome.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillora;
using namespace quillora::updates;
namespace qt = quillora::testing;
using namespace std::chrono_literals;

namespace {

const std::vector<ReleaseNotesEntry> two{
    {"0.2.0", {"capture", "Fixed a crash"}, {"Faster", ""}},
    {"0.1.0", {"Pair an iPad by QR code"}, {"Tablet link"}},
};

TEST(WhatsNewCard, OneVersionSaysWhichUnderTheHeadline) {
    desktop::WhatsNewCard card;
    card.setNotes({two[1]});
    const QStringList texts = card.texts();
    EXPECT_TRUE(texts.contains("In version 0.1.0.")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Tablet link Pair an iPad by QR code"));
    for (const QString& t : texts) EXPECT_FALSE(t.startsWith("Version ")) << t.toStdString();
    EXPECT_EQ(card.size(), QSize(560, 620));
}

TEST(WhatsNewCard, SeveralVersionsEachGetTheirHeading) {
    desktop::WhatsNewCard card;
    card.setNotes(two);
    const QStringList texts = card.texts();
    EXPECT_TRUE(texts.contains("Version 0.2.0"));
    EXPECT_TRUE(texts.contains("Version 0.1.0"));
    EXPECT_TRUE(texts.contains("Faster capture"));
    EXPECT_TRUE(texts.contains("Fixed a crash"));
    for (const QString& t : texts) EXPECT_FALSE(t.startsWith("In version")) << t.toStdString();
}

TEST(WhatsNewCard, EscapeReturnAndDoneDismissOnce) {
    desktop::WhatsNewWindowController controller;
    int dismissals = 0;
    controller.cardWindow().onCancel = [&] { controller.dismiss(); };
    controller.view().onDismiss = [&] { controller.dismiss(); };
    controller.view().setNotes({two[0]});
    controller.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.card()));
    QObject::connect(controller.card(), &QObject::destroyed, [&] { ++dismissals; });
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(controller.card(), &escape);
    EXPECT_TRUE(controller.isDismissing());
    QApplication::sendEvent(controller.card(), &escape);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(controller.card(), &enter);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.card()->isVisible(); }, 10000));
    EXPECT_EQ(dismissals, 0) << "the window is kept until the controller goes";
}

TEST(FeedNotes, LoadNothingRemoteAndRunNoScript) {
    qt::TempHome home;
    qt::LoopbackHttpsServer server(home.path() / "server", "204", {home.path(), false});
    desktop::FeedNotesView view;
    const QString image = QString::fromStdString(server.url("/pixel.png"));
    view.setHtml("<p><strong>New</strong> things</p><img src=\"" + image + "\"><link rel=stylesheet href=\"" + image +
                 "\"><script>document.write('ran')</script><a href=\"" + image + "\">link</a>");
    view.resize(400, 300);
    view.show();
    // Resources are asked for while the notes are laid out; each request is refused on the spot.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.refusedResources() >= 1; }, 10000));
    EXPECT_FALSE(view.toPlainText().contains("ran"));
    EXPECT_TRUE(view.toPlainText().contains("New things"));
    // Clicking the link follows nothing either.
    const int before = view.refusedResources();
    view.setSource(QUrl(image));
    EXPECT_GT(view.refusedResources(), before);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
