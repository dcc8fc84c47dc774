#include "appearance/palette_window.h"

#include "platform/focus_ring.h"
#include "platform/twips.h"
#include "platform/window_chrome.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

namespace appearance {

namespace {

// A swatch takes a click as a button does: pressed and released over it. Its focus mark is its
// own: a ring outside it would lie under its neighbours.
class SwatchLabel : public QLabel
{
public:
    SwatchLabel(std::function<void()> onClick, QWidget *parent)
        : QLabel(parent), m_onClick(std::move(onClick))
    {
        setFocusPolicy(Qt::TabFocus);
        setProperty(platform::FocusRings::kDrawsOwnFocusMark, true);
    }

    void press() { m_onClick(); }
    void setMarkShown(bool shown)
    {
        m_markShown = shown;
        update();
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
    void paintEvent(QPaintEvent *event) override
    {
        QLabel::paintEvent(event);
        if (!m_markShown || !hasFocus())
            return;
        QPainter painter(this);
        painter.setPen(QPen(platform::contrastingMark(palette().color(QPalette::Window)), 2));
        painter.drawRect(QRectF(rect()).adjusted(3, 3, -3, -3));
    }

private:
    std::function<void()> m_onClick;
    bool m_pressed = false;
    bool m_markShown = false;
};

// A swatch as an assistive tool sees it: a button named by its colour whose press picks it.
class SwatchAccessible final : public QAccessibleWidget
{
public:
    explicit SwatchAccessible(QWidget *swatch) : QAccessibleWidget(swatch, QAccessible::Button) {}

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction())
            static_cast<SwatchLabel *>(widget())->press();
        else
            QAccessibleWidget::doAction(actionName);
    }
};

QAccessibleInterface *swatchAccessible(const QString &, QObject *object)
{
    if (auto *swatch = dynamic_cast<SwatchLabel *>(object))
        return new SwatchAccessible(swatch);
    return nullptr;
}

// Swatch CLRk's place in the two rows of eight after a step of (rows, columns), wrapping.
int stepSwatch(int k, int rows, int columns)
{
    const int row = ((k - 1) / 8 + rows + 2) % 2;
    const int column = ((k - 1) % 8 + columns + 8) % 8;
    return row * 8 + column + 1;
}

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
        swatch->setAccessibleName(paletteColorName(k - 1));
        swatch->installEventFilter(this);
        m_swatches[size_t(k - 1)] = swatch;
    }
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(swatchAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // The window takes the focus when it opens: CLR1 has it then.
    m_swatches[0]->setFocus(Qt::OtherFocusReason);
}

bool PaletteWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    int k = 0;
    for (int i = 1; i <= kPaletteSize && !k; ++i)
        k = swatch(i) == watched ? i : 0;
    if (!k)
        return QWidget::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    int to = 0;
    switch (key->key()) {
    case Qt::Key_Left:
        to = stepSwatch(k, 0, -1);
        break;
    case Qt::Key_Right:
        to = stepSwatch(k, 0, 1);
        break;
    case Qt::Key_Up:
        to = stepSwatch(k, -1, 0);
        break;
    case Qt::Key_Down:
        to = stepSwatch(k, 1, 0);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!key->isAutoRepeat())
            pick(k);
        return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // Tab moves on through the swatches in their order; the outline shows from here.
        showMarks();
        return false;
    default:
        return false;
    }
    showMarks();
    swatch(to)->setFocus(Qt::TabFocusReason);
    return true;
}

void PaletteWindow::showMarks()
{
    for (QLabel *s : m_swatches)
        static_cast<SwatchLabel *>(s)->setMarkShown(true);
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
