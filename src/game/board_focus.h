#pragma once

#include "game/cell_label.h"

#include <QObject>

#include <array>

namespace game {

// The board as one stop of the window's tab order, and the keys on it (board_keys.h). One cell
// at a time is the stop, the one that had the focus last (top left at first), so that Tab and
// Shift+Tab pass the board in one step; the arrows and the keypad move the focus between the
// cells, and Enter, Space or a keypad digit play a cell as a click does. The focus stays on
// the cell after the move.
class BoardFocus : public QObject
{
    Q_OBJECT
public:
    explicit BoardFocus(const std::array<CellLabel *, 9> &cells, QObject *parent = nullptr);

    // The cell that is the board's tab stop.
    int current() const { return m_current; }
    // Moves the focus to the cell, as an arrow does.
    void focusCell(int cell);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void makeCurrent(int cell);

    std::array<CellLabel *, 9> m_cells;
    int m_current = 0;
};

} // namespace game
