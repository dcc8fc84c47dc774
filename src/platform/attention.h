#pragma once

#include <functional>

class QWidget;

namespace platform {

// Asks the desktop to draw the user to a window that is not the active one, as chat programs
// do when a line comes in: the task bar entry flashes or the window is marked urgent until
// the user turns to it. Nothing happens while the window is active.
class Attention
{
public:
    // How the desktop is asked; QApplication::alert unless a test watches.
    using Alert = std::function<void(QWidget &window)>;

    explicit Attention(QWidget &window);

    void request();
    void setAlert(Alert alert) { m_alert = std::move(alert); }

private:
    QWidget &m_window;
    Alert m_alert;
};

} // namespace platform
