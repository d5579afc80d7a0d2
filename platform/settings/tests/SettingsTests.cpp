/*
 * Each test works on an INI file in its own temporary folder, so the user's settings stay
 * untouched. The first writes through one store and reads through a second on the same path; the
 * second checks text that is no boolean.
 */
#include "quillora/platform/Settings.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using quillora::platform::Settings;

TEST(Settings, TypedValuesSurviveReopenAndNotifyChanges) {
    QTemporaryDir dir;
    const QString path = dir.filePath("q.ini");
    {
        Settings s(path);
        int changes = 0;
        QObject::connect(&s, &Settings::changed, [&](const QString& key) {
            EXPECT_FALSE(key.isEmpty());
            ++changes;
        });
        s.setValue("autoSendToIPad", true);
        s.setValue("pinnedCaptureIDs", QStringList{"a.png", "b c.png"});
        s.setValue("toast.glidesSeen", 3);
        EXPECT_EQ(changes, 3);
        // Pending writes reach the file before the second store opens it.
        s.sync();
    }
    Settings again(path);
    EXPECT_TRUE(again.boolValue("autoSendToIPad"));
    EXPECT_EQ(again.stringList("pinnedCaptureIDs"), (QStringList{"a.png", "b c.png"}));
    EXPECT_EQ(again.intValue("toast.glidesSeen"), 3);
    EXPECT_FALSE(again.optionalBool("missing").has_value());
}

TEST(Settings, NonBooleanTextIsNotABool) {
    QTemporaryDir dir;
    Settings s(dir.filePath("q.ini"));
    s.setValue("laserTrigger", "fn");
    EXPECT_FALSE(s.optionalBool("laserTrigger").has_value());
    // The fallback is true because the default, false, would look the same as text read as false.
    EXPECT_TRUE(s.boolValue("laserTrigger", true));
}
