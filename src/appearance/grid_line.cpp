#include "appearance/grid_line.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

// To a screen reader a grid line is what it looks like, a separator, not an unnamed pane.
QAccessibleInterface *gridLineAccessible(const QString &, QObject *object)
{
    if (auto *line = dynamic_cast<GridLine *>(object))
        return new QAccessibleWidget(line, QAccessible::Separator);
    return nullptr;
}

} // namespace

GridLine::GridLine(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(gridLineAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Clicks fall through to the board cells beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GridLine::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void GridLine::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), m_color);
}
