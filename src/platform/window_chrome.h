#pragma once

class QWidget;

namespace platform {

// A window with a title and a border and no buttons at all (no close box, no minimise or
// maximise): OK and Cancel are its only ways out. Call before the window is first shown.
void setTitleAndBorderOnly(QWidget *window);

// The main window's chrome: a close box and a minimise button, no maximise.
void setMinimiseWithoutMaximise(QWidget *window);

// Keeps a top-level window out of the taskbar (_NET_WM_STATE_SKIP_TASKBAR on X11).
void keepOutOfTaskbar(QWidget *window);

} // namespace platform
