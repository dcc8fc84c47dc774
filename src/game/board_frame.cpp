#include "game/board_frame.h"

#include <QStyleOptionGroupBox>
#include <QStylePainter>

namespace game {

BoardFrame::BoardFrame(const QString &title, QWidget *parent) : QGroupBox(title, parent) {}

void BoardFrame::setTakesMoves(bool takesMoves)
{
    if (takesMoves == m_takesMoves)
        return;
    m_takesMoves = takesMoves;
    // The cells inside are drawn by the same look (CellLabel): the whole board repaints.
    update();
}

void BoardFrame::paintEvent(QPaintEvent *)
{
    // QGroupBox's own painting, with the option a disabled group box gets while the board
    // takes no move.
    QStylePainter painter(this);
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    if (!m_takesMoves) {
        option.state &= ~QStyle::State_Enabled;
        option.palette.setCurrentColorGroup(QPalette::Disabled);
    }
    painter.drawComplexControl(QStyle::CC_GroupBox, option);
}

} // namespace game
