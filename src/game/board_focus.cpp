#include "game/board_focus.h"

#include "game/board_keys.h"

#include <QKeyEvent>

namespace game {

BoardFocus::BoardFocus(const std::array<CellLabel *, 9> &cells, QObject *parent)
    : QObject(parent), m_cells(cells)
{
    for (CellLabel *cell : m_cells)
        cell->installEventFilter(this);
    makeCurrent(0);
}

void BoardFocus::makeCurrent(int cell)
{
    m_current = cell;
    for (CellLabel *c : m_cells)
        c->setFocusPolicy(c->cell() == cell ? Qt::TabFocus : Qt::NoFocus);
}

void BoardFocus::focusCell(int cell)
{
    if (cell < 0 || cell >= int(m_cells.size()))
        return;
    // The focus first, then the stop: the cell that loses it keeps its policy until then.
    m_cells[size_t(cell)]->setFocus(Qt::TabFocusReason);
    makeCurrent(cell);
}

bool BoardFocus::eventFilter(QObject *watched, QEvent *event)
{
    auto *cell = qobject_cast<CellLabel *>(watched);
    if (!cell)
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::FocusIn) {
        // However it came (Tab, Shift+Tab, the window activated again), this is the stop now.
        if (cell->cell() != m_current)
            makeCurrent(cell->cell());
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto *key = static_cast<QKeyEvent *>(event);
    const BoardKey action = boardKey(cell->cell(), key->key(), key->modifiers());
    switch (action.action) {
    case BoardKey::Action::None:
        return false;
    case BoardKey::Action::Focus:
        focusCell(action.cell);
        return true;
    case BoardKey::Action::Play:
        // A held key plays once: its repeats would land on the next state of the board (a
        // "Cheater" box, or the box of an outcome).
        if (key->isAutoRepeat())
            return true;
        focusCell(action.cell);
        // The click's path: the same checks, the same box. It may open a modal box; nothing
        // here is read after it.
        m_cells[size_t(action.cell)]->activate();
        return true;
    }
    return false;
}

} // namespace game
