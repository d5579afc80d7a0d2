// Keys that act on the selection: typing and pasting onto a loose
// arrow, the selected note's single-key shortcuts, the inspector's size-step keys and the toolbar's
// clear action. Tables of keys to results, with undo depths.
#include "quillora/canvas/AnnotationCanvasWidget.h"
#include "quillora/canvas/CanvasController.h"
#include "quillora/tools/DrawingTools.h"

#include <gtest/gtest.h>

using namespace quillora;
using namespace quillora::canvas;
using namespace quillora::editor;

namespace {

constexpr std::uint32_t cmd = ModifierFlags::command, opt = ModifierFlags::option, ctl = ModifierFlags::control,
                        sft = ModifierFlags::shift;

KeyEvent key(std::string characters, std::uint32_t modifiers = 0, std::string ignoring = "\1", int code = KeyCode::unknown) {
    KeyEvent e;
    e.keyCode = code;
    e.modifiers = ModifierFlags(modifiers);
    e.characters = std::move(characters);
    e.charactersIgnoringModifiers = ignoring == "\1" ? e.characters : std::move(ignoring);
    return e;
}

struct KeysHost final : CanvasHost {
    std::optional<std::string> pasteboard;
    bool firstResponder = true;
    bool sheet = false;
    int inserted = 0;
    std::optional<std::string> pasteboardString() const override { return pasteboard; }
    bool isFirstResponder() const override { return firstResponder; }
    bool hasAttachedSheet() const override { return sheet; }
    void textEditorTextInserted() override { ++inserted; }
};

struct KeysFixture : ::testing::Test {
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<AnnotationState> state =
        AnnotationState::make(false, std::make_shared<SmartShapePreferences>(false),
                              std::make_shared<ObjectSnapPreferences>(false), std::make_shared<MemoryDefaultsStore>());
    std::unique_ptr<CanvasController> canvas;
    KeysHost host;

    void SetUp() override {
        state->selectTool(ToolType::select);
        canvas = std::make_unique<CanvasController>(state, clock);
        canvas->setHost(&host);
        canvas->setToolFactory(tools::makeDrawingToolFactory(tools::ToolEnvironment{}));
        canvas->setImage(nullptr, Size{1000, 800}, Rect(0, 0, 1000, 800));
        canvas->setViewport(1, Rect(0, 0, 1000, 800));
    }
    void TearDown() override { canvas->setHost(nullptr); }
    std::shared_ptr<ArrowAnnotation> selectedLooseArrow() {
        auto arrow = std::make_shared<ArrowAnnotation>(Point{200, 200}, Point{400, 300}, std::nullopt, std::nullopt,
                                                       Color::black(), 4);
        canvas->appendAnnotation(arrow);
        canvas->selectAnnotations({arrow});
        return arrow;
    }
    std::shared_ptr<CalloutAnnotation> selectedNote(double fontSize, CalloutShape shape) {
        auto note = std::make_shared<CalloutAnnotation>(Point{300, 300}, Size{120, 40}, "Note", fontSize,
                                                        Color::srgb(1, 0.8, 0), std::nullopt, std::vector<Point>{},
                                                        TailStyle::straight, shape);
        canvas->appendAnnotation(note);
        canvas->selectAnnotations({note});
        return note;
    }
    bool typeOrPaste(const KeyEvent& e, std::optional<std::string> pasteboard = std::nullopt) {
        return canvas->handleTypingOrPaste(e, [pasteboard] { return pasteboard; });
    }
    size_t undoDepth() const { return canvas->undoStack().size(); }
};

// --- typing ---------------------------------------------------------------------------------------------

struct TypingCase {
    const char* name;
    KeyEvent event;
    bool used;
    std::optional<std::string> noteText; // the editor opened with this text
};

// A failing row names itself in the log.
void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class TypingTable : public KeysFixture, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypingTable, KeysOnASelectedLooseArrow) {
    const auto& c = GetParam();
    auto arrow = selectedLooseArrow();
    EXPECT_EQ(typeOrPaste(c.event), c.used) << c.name;
    EXPECT_EQ(canvas->textEditor().has_value(), c.noteText.has_value()) << c.name;
    if (c.noteText) {
        EXPECT_EQ(canvas->textEditor()->text, *c.noteText) << c.name;
        EXPECT_EQ(canvas->pendingLabelArrowID(), arrow->id()) << c.name;
        EXPECT_EQ(host.inserted, 1) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TypingTable,
    ::testing::Values(TypingCase{"letter opens a note", key("a"), true, "a"},
                      TypingCase{"space alone is consumed", key(" ", 0, " ", KeyCode::space), true, std::nullopt},
                      TypingCase{"control key never types", key("\x01", ctl, "a"), false, std::nullopt},
                      TypingCase{"function key never types", key("\xEF\x9C\x80"), false, std::nullopt},
                      TypingCase{"return never types", key("\r", 0, "\r", KeyCode::returnKey), false, std::nullopt},
                      TypingCase{"option with a dead key types its key", key("", opt, "e"), true, "e"},
                      TypingCase{"option and control", key("", opt | ctl, "e"), false, std::nullopt},
                      TypingCase{"escape drops the selection", key("\x1b", 0, "\x1b", KeyCode::escape), true,
                                 std::nullopt},
                      TypingCase{"command key is no typing", key("a", cmd, "a"), false, std::nullopt}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

struct PasteCase {
    const char* name;
    std::uint32_t modifiers;
    std::string ignoring;
    std::optional<std::string> pasteboard;
    bool used;
};

// A failing row names itself in the log.
void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

class PasteTable : public KeysFixture, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(PasteTable, CommandVOnASelectedLooseArrow) {
    const auto& c = GetParam();
    selectedLooseArrow();
    EXPECT_EQ(typeOrPaste(key("", c.modifiers, c.ignoring), c.pasteboard), c.used) << c.name;
    EXPECT_EQ(canvas->textEditor().has_value(), c.used) << c.name;
    if (c.used) {
        EXPECT_EQ(canvas->textEditor()->text, *c.pasteboard) << c.name << ": untrimmed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PasteTable,
    ::testing::Values(PasteCase{"paste keeps the text as it is", cmd, "v", "  two words\n", true},
                      PasteCase{"white space only", cmd, "v", "  \n\t", false},
                      PasteCase{"no text on the pasteboard", cmd, "v", std::nullopt, false},
                      PasteCase{"command shift V", cmd | sft, "V", "text", false},
                      PasteCase{"command option V", cmd | opt, "v", "text", false},
                      PasteCase{"command control V", cmd | ctl, "v", "text", false},
                      PasteCase{"command C", cmd, "c", "text", false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(KeysFixture, PasteThroughTheCanvasKeysReadsTheGeneralPasteboard) {
    auto arrow = selectedLooseArrow();
    host.pasteboard = "Look here";
    EXPECT_TRUE(canvas->keyDown(key("\x16", cmd, "v", KeyCode::v)));
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_EQ(canvas->textEditor()->text, "Look here");
    canvas->commitTextEditing(2);
    auto note = as<CalloutAnnotation>(canvas->annotations().back());
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "Look here");
    EXPECT_EQ(arrow->sourceNoteID(), note->id()) << "the arrow now starts at the note";
    EXPECT_EQ(undoDepth(), 1u);
}

TEST_F(KeysFixture, NoNoteWhileASheetCoversTheWindowOrAnotherViewHasTheKeys) {
    selectedLooseArrow();
    host.sheet = true;
    EXPECT_FALSE(typeOrPaste(key("a")));
    host.sheet = false;
    host.firstResponder = false;
    EXPECT_FALSE(typeOrPaste(key("a")));
    EXPECT_FALSE(canvas->textEditor());
}

TEST_F(KeysFixture, AnArrowAttachedToANoteOrANonArrowSelectionTakesNoTyping) {
    auto arrow = selectedLooseArrow();
    arrow->setSourceNoteID(Uuid::random());
    EXPECT_FALSE(typeOrPaste(key("a")));
    auto rect = std::make_shared<RectAnnotation>(Point{10, 10}, Size{50, 50}, Color::black(), 4, 0, std::nullopt);
    canvas->appendAnnotation(rect);
    canvas->selectAnnotations({rect});
    EXPECT_FALSE(typeOrPaste(key("a")));
    EXPECT_FALSE(canvas->textEditor());
}

TEST_F(KeysFixture, ASelectedArrowWithThePenToolTakesTypingButNotWithTheTextTool) {
    auto arrow = selectedLooseArrow();
    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->selectAnnotations({arrow});
    EXPECT_EQ(canvas->arrowNeedingConnectionChrome(), arrow);
    state->selectTool(ToolType::text);
    clock->advance(0); // the tool reaches the canvas on the next turn
    canvas->selectAnnotations({arrow});
    EXPECT_FALSE(canvas->arrowNeedingConnectionChrome());
}

TEST_F(KeysFixture, EscapeWhileDraggingAnArrowEndIsLeftToTheGesture) {
    auto arrow = selectedLooseArrow();
    canvas->mouseDown(arrow->endPoint(), ModifierFlags{}, 1);
    canvas->mouseDragged(arrow->endPoint() + Point{20, 0}, ModifierFlags{});
    auto* tool = canvas->currentTool()->selectionAccess();
    ASSERT_TRUE(tool && tool->hasArrowGesture());
    EXPECT_FALSE(typeOrPaste(key("\x1b", 0, "\x1b", KeyCode::escape)));
    canvas->mouseUp(arrow->endPoint() + Point{20, 0});
}

// --- note shortcuts ------------------------------------------------------------------------------------

struct ShortcutCase {
    const char* name;
    CalloutFontTier tier;
    double fontSize;
    CalloutShape shape;
    KeyEvent event;
    bool used;
    CalloutFontTier tierAfter;
    double fontSizeAfter;
    CalloutShape shapeAfter;
    size_t undo;
};

// A failing row names itself in the log.
void PrintTo(const ShortcutCase& c, std::ostream* os) { *os << c.name; }

class ShortcutTable : public KeysFixture, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTable, SelectedNoteShortcuts) {
    const auto& c = GetParam();
    state->setCalloutFontTier(c.tier);
    auto note = selectedNote(c.fontSize, c.shape);
    EXPECT_EQ(canvas->handleCalloutShortcutKey(c.event), c.used) << c.name;
    EXPECT_EQ(state->calloutFontTier(), c.tierAfter) << c.name;
    EXPECT_DOUBLE_EQ(note->fontSize, c.fontSizeAfter) << c.name;
    EXPECT_EQ(note->shape, c.shapeAfter) << c.name;
    EXPECT_EQ(undoDepth(), c.undo) << c.name;
}

using T = CalloutFontTier;
using S = CalloutShape;
INSTANTIATE_TEST_SUITE_P(
    Keys, ShortcutTable,
    ::testing::Values(
        ShortcutCase{"] from small", T::small, 14, S::rounded, key("]"), true, T::medium, 18, S::rounded, 1},
        ShortcutCase{"] at large resizes", T::large, 18, S::rounded, key("]"), true, T::large, 24, S::rounded, 1},
        ShortcutCase{"] at large and size", T::large, 24, S::rounded, key("]"), true, T::large, 24, S::rounded, 0},
        ShortcutCase{"[ at small and size", T::small, 14, S::rounded, key("["), true, T::small, 14, S::rounded, 0},
        ShortcutCase{"[ from medium", T::medium, 18, S::rounded, key("["), true, T::small, 14, S::rounded, 1},
        ShortcutCase{"[ steps from the state not the note", T::large, 14, S::rounded, key("["), true, T::medium, 18,
                     S::rounded, 1},
        ShortcutCase{"b on a note shape", T::medium, 18, S::note, key("b"), true, T::medium, 18, S::plainLabel, 1},
        ShortcutCase{"B on plain text", T::medium, 18, S::plainLabel, key("B", sft), true, T::medium, 18, S::rounded, 1},
        ShortcutCase{"command ] is not a shortcut", T::small, 14, S::rounded, key("]", cmd), false, T::small, 14,
                     S::rounded, 0},
        ShortcutCase{"other letters", T::small, 14, S::rounded, key("x"), false, T::small, 14, S::rounded, 0}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST_F(KeysFixture, BubbleModeGivesAPlainLabelWithoutTailsOneTailToTheLeft) {
    auto note = selectedNote(18, CalloutShape::plainLabel);
    ASSERT_TRUE(canvas->handleCalloutShortcutKey(key("b")));
    ASSERT_EQ(note->tailTargets.size(), 1u);
    Rect bubble = note->bubbleRect();
    EXPECT_DOUBLE_EQ(note->tailTargets[0].x, bubble.minX() - std::min(std::max(0.7 * bubble.height(), 20.0), 60.0));
    EXPECT_DOUBLE_EQ(note->tailTargets[0].y, bubble.midY());
    EXPECT_EQ(state->calloutShape(), CalloutShape::rounded);
}

TEST_F(KeysFixture, NoteShortcutsNeedTheSelectionToolAndNoOpenEditor) {
    selectedNote(14, CalloutShape::rounded);
    state->selectTool(ToolType::pen);
    clock->advance(0); // the tool reaches the canvas on the next turn
    EXPECT_FALSE(canvas->handleCalloutShortcutKey(key("]")));
    state->selectTool(ToolType::select);
    clock->advance(0); // the tool reaches the canvas on the next turn
    auto note = selectedNote(14, CalloutShape::rounded);
    canvas->editSelectedText();
    ASSERT_TRUE(canvas->textEditor());
    EXPECT_FALSE(canvas->handleCalloutShortcutKey(key("]")));
}

// --- size steps ------------------------------------------------------------------------------------------

TEST_F(KeysFixture, SizeStepKeysChangeTheSelectionInOneUndoStepOrNone) {
    auto rect = std::make_shared<RectAnnotation>(Point{10, 10}, Size{50, 50}, Color::black(), 6, 0, std::nullopt);
    canvas->appendAnnotation(rect);
    canvas->selectAnnotations({rect});
    std::vector<std::string> asked;
    canvas->sizeStepKeyHandler = [&](const std::string& c) {
        asked.push_back(c);
        if (c != "]") return false;
        rect->setStrokeWidth(12);
        return true;
    };
    EXPECT_TRUE(canvas->keyDown(key("]")));
    EXPECT_EQ(rect->strokeWidth(), 12);
    EXPECT_EQ(undoDepth(), 1u);
    EXPECT_FALSE(canvas->keyDown(key("[")));
    EXPECT_EQ(undoDepth(), 1u) << "a step that changes nothing leaves no undo step";
    EXPECT_FALSE(canvas->keyDown(key("]", sft))) << "Shift is no size step";
    EXPECT_EQ(asked, (std::vector<std::string>{"]", "["}));
    canvas->undo();
    EXPECT_EQ(as<RectAnnotation>(canvas->annotations().front())->strokeWidth(), 6);
}

TEST_F(KeysFixture, BracketsOnASelectedNoteAreNotSizeSteps) {
    selectedNote(14, CalloutShape::rounded);
    int asked = 0;
    canvas->sizeStepKeyHandler = [&](const std::string&) { return ++asked, true; };
    canvas->keyDown(key("]"));
    EXPECT_EQ(asked, 0);
}

// --- clearing ----------------------------------------------------------------------------------------------

TEST_F(KeysFixture, ClearingAnEmptyCanvasRecordsNothing) {
    canvas->clearCanvas();
    EXPECT_EQ(undoDepth(), 0u);
}

TEST_F(KeysFixture, ClearingOnlyAPendingCropRecordsOneStep) {
    canvas->setPendingCropRect(Rect(10, 10, 300, 200));
    canvas->clearCanvas();
    EXPECT_FALSE(canvas->pendingCropRect());
    EXPECT_EQ(undoDepth(), 1u);
}

TEST_F(KeysFixture, ClearingEverythingIsOneUndoableStep) {
    selectedLooseArrow();
    selectedNote(18, CalloutShape::rounded);
    canvas->setPendingCropRect(Rect(10, 10, 600, 500));
    ASSERT_TRUE(canvas->applyPendingCrop());
    const size_t before = undoDepth();
    canvas->clearCanvas();
    EXPECT_TRUE(canvas->annotations().empty());
    EXPECT_FALSE(canvas->cropRect());
    EXPECT_FALSE(canvas->selectedAnnotation());
    EXPECT_EQ(undoDepth(), before + 1);
    EXPECT_TRUE(state->canUndo());
    canvas->undo();
    EXPECT_EQ(canvas->annotations().size(), 2u);
    EXPECT_TRUE(canvas->cropRect());
}

TEST_F(KeysFixture, ClearingCommitsTypedTextFirst) {
    state->selectTool(ToolType::text);
    canvas->mouseDown({100, 100}, ModifierFlags{}, 1);
    canvas->mouseUp({100, 100});
    ASSERT_TRUE(canvas->textEditor());
    canvas->typeIntoEditor("typed");
    canvas->clearCanvas();
    EXPECT_FALSE(canvas->textEditor());
    EXPECT_TRUE(canvas->annotations().empty());
    canvas->undo();
    ASSERT_EQ(canvas->annotations().size(), 1u) << "the typed note was committed, then cleared";
}

// --- translation at the widget's edge ---------------------------------------------------------------------

TEST(TranslateKey, KeysAreTranslatedOnceWithTheKeysOwnCharacter) {
    auto paste = translateKey(Qt::Key_V, Qt::ControlModifier, QString(QChar(0x16)));
    EXPECT_TRUE(paste.modifiers.has(ModifierFlags::command));
    EXPECT_EQ(paste.charactersIgnoringModifiers, "v");
    auto shiftB = translateKey(Qt::Key_B, Qt::ShiftModifier, "B");
    EXPECT_EQ(shiftB.charactersIgnoringModifiers, "B");
    EXPECT_EQ(translateKey(Qt::Key_B, Qt::NoModifier, "b").charactersIgnoringModifiers, "b");
    EXPECT_EQ(translateKey(Qt::Key_BracketRight, Qt::NoModifier, "]").charactersIgnoringModifiers, "]");
    auto meta = translateKey(Qt::Key_A, Qt::MetaModifier, "a");
    EXPECT_TRUE(meta.modifiers.has(ModifierFlags::control));
    EXPECT_EQ(translateKey(Qt::Key_Escape, Qt::NoModifier, "\x1b").keyCode, KeyCode::escape);
}

} // namespace
