/*
 * Turns a key press on a focused cell into a value saying what to do, and builds the spoken text
 * for a cell. boardKey first turns down what is not the board's, then tries the keys that work
 * anywhere on the keyboard, then those that count only on the keypad. The helpers' arithmetic
 * rests on cells being numbered row by row from 0.
 */
#include "game/board_keys.h"

#include "game/board.h"

#include <array>

namespace game {

namespace {

// A step of (rows, columns), wrapping within the board's three rows and three columns.
int step(int cell, int rows, int columns)
{
    // Adding 3 keeps the sum from going negative, as % takes the sign of its left side: up and
    // left from cell 0 gives row 2, column 2, cell 8.
    const int row = (cell / 3 + rows + 3) % 3;
    const int column = (cell % 3 + columns + 3) % 3;
    return row * 3 + column;
}

// Keypad digit d (1..9) to the cell it lies over: 7 8 9 over the top row, 1 2 3 the bottom.
int keypadCell(int digit)
{
    const int fromBottom = (digit - 1) / 3;
    // Digit 7 has fromBottom 2 and gives cell 0; digit 3 has fromBottom 0 and gives cell 8.
    return (2 - fromBottom) * 3 + (digit - 1) % 3;
}

} // namespace

BoardKey boardKey(int focused, int key, Qt::KeyboardModifiers modifiers)
{
    if (focused < 0 || focused >= kCellCount ||
        (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return {};
    const bool keypad = modifiers.testFlag(Qt::KeypadModifier);
    const auto focusTo = [](int cell) { return BoardKey{BoardKey::Action::Focus, cell}; };
    switch (key) {
    case Qt::Key_Left:
        return focusTo(step(focused, 0, -1));
    case Qt::Key_Right:
        return focusTo(step(focused, 0, 1));
    case Qt::Key_Up:
        return focusTo(step(focused, -1, 0));
    case Qt::Key_Down:
        return focusTo(step(focused, 1, 0));
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        return {BoardKey::Action::Play, focused};
    default:
        break;
    }
    // Digits, Home, End and the page keys off the keypad stop here and stay the window's.
    if (!keypad)
        return {};
    switch (key) {
    case Qt::Key_Home: // 7
        return focusTo(step(focused, -1, -1));
    case Qt::Key_PageUp: // 9
        return focusTo(step(focused, -1, 1));
    case Qt::Key_End: // 1
        return focusTo(step(focused, 1, -1));
    case Qt::Key_PageDown: // 3
        return focusTo(step(focused, 1, 1));
    default:
        break;
    }
    // The digit key codes are consecutive, so the difference is the digit itself.
    if (key >= Qt::Key_1 && key <= Qt::Key_9)
        return {BoardKey::Action::Play, keypadCell(key - Qt::Key_0)};
    return {};
}

QString cellPlace(int cell)
{
    static const std::array<const char *, kCellCount> kPlaces = {
        "top left",     "top centre",  "top right",     "middle left", "centre",
        "middle right", "bottom left", "bottom centre", "bottom right"};
    return cell >= 0 && cell < kCellCount ? QLatin1String(kPlaces[size_t(cell)]) : QString();
}

QString cellAccessibleName(int cell, const QString &caption)
{
    return cellPlace(cell) + QStringLiteral(", ") +
           (caption.isEmpty() ? QStringLiteral("empty") : caption);
}

} // namespace game
