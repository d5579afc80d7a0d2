#pragma once
// The recording session as the app runs it: the coordinator over the capture engine, narration,
// the session's panels and the drawing overlay, and the widget that follows it.
#include "quillora/recording/session/SessionCoordinator.h"

namespace quillora::platform {
class OwnedThreads;
class Settings;
}

namespace quillora::recording::session {

// `handOff` empty: the stand-in that builds no bundle. `reaper` owns the threads the session lets
// go without waiting for them (the password-field scans) and joins them off the GUI thread;
// empty, the session keeps its own.
std::unique_ptr<SessionCoordinator> makeSessionCoordinator(platform::Settings& settings,
                                                           std::shared_ptr<RecordingHandOff> handOff = {},
                                                           std::shared_ptr<platform::OwnedThreads> reaper = {});
// A widget for the session coordinator; the null widget for any other coordinator.
std::unique_ptr<RecordingWidget> makeSessionWidget(RecordingCoordinator& coordinator);
// The laser pointer of every screen.
std::unique_ptr<FnLaserController> makeLaserController();

} // namespace quillora::recording::session
