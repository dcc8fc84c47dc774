#pragma once

class QWidget;

namespace platform {

// For platform code that changes the flags of a shown window's native handle: Qt rewrites
// the window manager hints then, and the chrome asked for must be written again.
void rewriteChromeAfterFlagChange(QWidget *window);

} // namespace platform
