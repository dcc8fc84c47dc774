/*
 * Paints a widget's whole rectangle in one stored colour; setColor replaces that colour and queues
 * a repaint through update().
 */
#include "appearance/grid_line.h"

#include <QPainter>

GridLine::GridLine(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color)
{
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
