#pragma once

class QWidget;

namespace platform {

// On X11 each of these writes what it asks for on the native window before every showing:
// the Motif hints (_MOTIF_WM_HINTS, decorations and functions) and _NET_WM_STATE. A window
// manager that reads the Motif hints button by button draws what they say; openbox reads
// only their move and resize functions and keeps minimise and close on every window with a
// title, offering maximise only where the size is not fixed.

// A window with a title and a border and no buttons at all (no close box, no minimise or
// maximise): OK and Cancel are its only ways out. Call before the window is first shown.
// Keeps a topmost flag set before.
void setTitleAndBorderOnly(QWidget *window);

// The main window's chrome: a close box and a minimise button, no maximise.
void setMinimiseWithoutMaximise(QWidget *window);

// Keeps a top-level window out of the taskbar (_NET_WM_STATE_SKIP_TASKBAR on X11), also
// when it is called on a shown window.
void keepOutOfTaskbar(QWidget *window);

} // namespace platform
