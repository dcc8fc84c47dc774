#pragma once

#include <QString>
#include <Qt>

// The board by keyboard, as values: which key does what with the focus on a cell, and what a
// screen reader says for a cell. No widget; board_focus.h applies it to the nine cells.
namespace game {

struct BoardKey
{
    enum class Action
    {
        None,  // not the board's key: it goes on to the window (Tab, shortcuts, letters)
        Focus, // the focus moves to `cell`
        Play,  // `cell` is played, exactly as a click on it; the focus moves there first
    };
    Action action = Action::None;
    int cell = -1;
    friend bool operator==(const BoardKey &, const BoardKey &) = default;
};

// The key `key` pressed with `modifiers` while cell `focused` (0..8) has the focus:
// - the arrows move within the row or the column, wrapping at its ends;
// - Enter, Return and Space play the focused cell;
// - keypad 1..9 play the cell at the key's place as the keypad lies (7 8 9 the top row);
//   with NumLock off the keypad's arrows move as the arrows do, and its 7, 9, 1 and 3 (Home,
//   Page Up, End, Page Down) move along the diagonals, wrapping the same way.
// Shift changes nothing (a keypad digit may come with it); with Ctrl, Alt or Meta held the key
// is not the board's.
BoardKey boardKey(int focused, int key, Qt::KeyboardModifiers modifiers);

// Where a cell lies, for a listener: "top left" ... "bottom right", "centre" in the middle.
QString cellPlace(int cell);
// A cell's accessible name: its place and what it holds, "top left, empty" or "top left, X".
QString cellAccessibleName(int cell, const QString &caption);

} // namespace game
