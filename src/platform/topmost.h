#pragma once

class QWidget;

namespace platform {

// Makes a top-level window topmost or normal, keeping its place and size. Window managers
// show the hint as _NET_WM_STATE_ABOVE.
void setTopmost(QWidget *window, bool topmost);
bool isTopmost(const QWidget *window);

} // namespace platform
