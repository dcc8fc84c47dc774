#include "game/cell_label.h"

#include <QMouseEvent>

namespace game {

CellLabel::CellLabel(QWidget *parent) : QLabel(parent) {}

void CellLabel::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
    // The cell takes its left-button clicks itself. Passed on, the press and the release would
    // reach frameBOARD, which hit-tests its title (text layout) for each, and the move would
    // wait for that.
    if (event->button() == Qt::LeftButton)
        event->accept();
}

void CellLabel::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton)
        event->accept();
    if (click)
        Q_EMIT clicked();
}

} // namespace game
