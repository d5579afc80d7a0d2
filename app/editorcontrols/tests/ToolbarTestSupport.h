#pragma once
// Editor states for the control tests: a memory defaults store and shared preferences, so every
// test starts from the product defaults.
// The editor state first: its headers use names that Qt's keyword macros would replace.
#include "quillora/editor/AnnotationState.h"
#include "QtTestSupport.h"

#include <memory>

namespace quillora::editorcontrols::qttest {

struct StateFixture {
    std::shared_ptr<editor::MemoryDefaultsStore> defaults = std::make_shared<editor::MemoryDefaultsStore>();
    std::shared_ptr<editor::ObjectSnapPreferences> snapping = std::make_shared<editor::ObjectSnapPreferences>(true);
    std::shared_ptr<editor::AnnotationState> make(bool whiteboard = false) {
        ensureApp();
        return editor::AnnotationState::make(whiteboard, std::make_shared<editor::SmartShapePreferences>(true), snapping,
                                             defaults);
    }
};

} // namespace quillora::editorcontrols::qttest
