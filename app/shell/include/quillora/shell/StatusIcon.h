#pragma once
#include <QIcon>

namespace quillora::shell {

// The tray icon: a quill nib drawn in code, light on dark panels and dark on light ones.
QIcon statusIcon(bool darkPanel = true);

} // namespace quillora::shell
