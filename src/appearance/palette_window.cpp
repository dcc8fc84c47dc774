#include "appearance/palette_window.h"

#include "platform/twips.h"
#include "platform/window_chrome.h"

#include <QLabel>
#include <QMouseEvent>

namespace appearance {

namespace {

// A swatch takes a click as a button does: pressed and released over it.
class SwatchLabel : public QLabel
{
public:
    SwatchLabel(std::function<void()> onClick, QWidget *parent)
        : QLabel(parent), m_onClick(std::move(onClick))
    {
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        m_pressed = event->button() == Qt::LeftButton;
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        const bool click = m_pressed && event->button() == Qt::LeftButton &&
                           rect().contains(event->position().toPoint());
        m_pressed = false;
        if (click)
            m_onClick();
    }

private:
    std::function<void()> m_onClick;
    bool m_pressed = false;
};

void fill(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

PaletteWindow::PaletteWindow(ColorSetting setting, PickHandler onPick)
    : QWidget(nullptr), m_setting(setting), m_onPick(std::move(onPick))
{
    setObjectName(QLatin1String(paletteWindowName(setting)));
    setWindowTitle(QStringLiteral("Color Selection")); // never displayed: there is no title bar
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    platform::keepOutOfTaskbar(this);
    // Unloaded when closed; the next choice of the menu item loads a fresh one.
    setAttribute(Qt::WA_DeleteOnClose);
    fill(this, Qt::black);
    move(twips::point(3600, 3000));
    setFixedSize(twips::size(2895, 735));

    for (int k = 1; k <= kPaletteSize; ++k) {
        auto *swatch = new SwatchLabel([this, k] { pick(k); }, this);
        swatch->setObjectName(QStringLiteral("CLR%1").arg(k));
        // 375x375 at 360 twips apart: neighbours overlap by 15 twips, so their borders meet.
        swatch->setGeometry(twips::rect(360 * ((k - 1) % 8), 360 * ((k - 1) / 8), 375, 375));
        swatch->setFrameStyle(QFrame::Box | QFrame::Plain);
        swatch->setLineWidth(1);
        fill(swatch, paletteColor(k - 1));
        m_swatches[size_t(k - 1)] = swatch;
    }
}

QLabel *PaletteWindow::swatch(int k) const
{
    Q_ASSERT(k >= 1 && k <= kPaletteSize);
    return m_swatches[size_t(k - 1)];
}

void PaletteWindow::pick(int k)
{
    // The colour the swatch shows, not a second look into the table.
    const QColor color = swatch(k)->palette().color(QPalette::Window);
    m_onPick(k - 1, color);
    close();
}

} // namespace appearance
