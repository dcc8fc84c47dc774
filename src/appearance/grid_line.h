#pragma once

#include <QColor>
#include <QWidget>

// One of the board's four grid lines: a widget exactly one pixel thick along the line, so that
// its geometry is the line's place and it can be recoloured on its own.
class GridLine : public QWidget
{
public:
    GridLine(const QColor &color, QWidget *parent);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
};
