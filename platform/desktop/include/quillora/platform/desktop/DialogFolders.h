#pragma once
// Where the app's open and save dialogs start: the folder of the last file chosen in one of them
// while the app runs, else the user's Pictures folder (XDG user dirs) when it exists, else home.
// Never the process's working directory, which for a tray app is wherever it was launched from.
#include <QString>

namespace quillora::platform::desktop {

QString dialogStartFolder();
// Called with the file the user chose; its folder is where the next dialog starts.
void rememberDialogChoice(const QString& chosenFile);
// Forgets the remembered folder (tests).
void forgetDialogChoice();

} // namespace quillora::platform::desktop
