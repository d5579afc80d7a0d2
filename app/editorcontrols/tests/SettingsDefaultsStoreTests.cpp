#include "quillora/editorcontrols/SettingsDefaultsStore.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace quillora;

namespace {

TEST(SettingsDefaultsStore, valuesSurviveANewSettingsObject) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("quillora.ini");
    const nlohmann::json pinned = nlohmann::json::array({{1.0, 0.231, 0.188}, {0.0, 0.478, 1.0}});
    {
        platform::Settings settings(path);
        editorcontrols::SettingsDefaultsStore store(settings);
        store.setValue("AnnotationInspector.PinnedColorSlots", pinned);
        store.setValue("annotation.captures.tool", "rect");
        store.setValue("annotation.captures.width", 12.5);
        store.setValue("annotation.snapToObjects", false);
        settings.sync();
    }
    platform::Settings settings(path);
    editorcontrols::SettingsDefaultsStore store(settings);
    EXPECT_EQ(store.value("AnnotationInspector.PinnedColorSlots"), pinned);
    EXPECT_EQ(store.value("annotation.captures.tool"), nlohmann::json("rect"));
    EXPECT_EQ(store.value("annotation.captures.width"), nlohmann::json(12.5));
    EXPECT_EQ(store.value("annotation.snapToObjects"), nlohmann::json(false));
    EXPECT_EQ(settings.optionalBool("annotation.snapToObjects"), false); // other readers see a plain bool
    EXPECT_FALSE(store.value("missing"));
}

TEST(SettingsDefaultsStore, editorStateRestoresItsPinnedSlots) {
    QTemporaryDir dir;
    const QString path = dir.filePath("quillora.ini");
    {
        platform::Settings settings(path);
        auto state = editor::AnnotationState::make(false, nullptr, nullptr,
                                                   std::make_shared<editorcontrols::SettingsDefaultsStore>(settings));
        state->pinColor(4, editor::Color::srgb(0.5, 0.25, 0.75));
        settings.sync();
    }
    platform::Settings settings(path);
    auto state = editor::AnnotationState::make(false, nullptr, nullptr,
                                               std::make_shared<editorcontrols::SettingsDefaultsStore>(settings));
    EXPECT_EQ(state->pinnedSlots().at(4), editor::Color::srgb(0.5, 0.25, 0.75));
}

} // namespace
