#include "platform/attention.h"

#include <QApplication>
#include <QWidget>

namespace platform {

Attention::Attention(QWidget &window)
    : m_window(window), m_alert([](QWidget &w) { QApplication::alert(&w, 0); })
{
}

void Attention::request()
{
    // Minimised, the window is out of sight even if the desktop still calls it active.
    if (m_window.isActiveWindow() && !(m_window.windowState() & Qt::WindowMinimized))
        return;
    if (const Alert alert = m_alert)
        alert(m_window);
}

} // namespace platform
