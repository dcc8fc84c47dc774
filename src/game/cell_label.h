#pragma once

#include <QLabel>

namespace game {

// A board cell: a label that reports a click (press and release on it), and the same from the
// keyboard (activate(), see BoardFocus). It takes the keyboard focus by Tab and arrows only,
// never by a click, and while it has it draws the focus mark: a one-pixel outline in black or
// white, whichever stands out against the board. To a screen reader it is a button named by
// its place and its mark ("top left, empty"), whose press action plays it.
class CellLabel : public QLabel
{
    Q_OBJECT
public:
    // cell: 0..8 in cell order.
    CellLabel(int cell, QWidget *parent = nullptr);

    int cell() const { return m_cell; }
    // The caption ("", "X" or "O") and the accessible name that says it.
    void showCaption(const QString &caption);
    // Played from the keyboard or by an assistive tool: reported as a click.
    void activate() { Q_EMIT clicked(); }

    // The outline's inset from the cell's edge, clear of the grid lines.
    static constexpr int kMarkInset = 2;

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int m_cell;
    bool m_pressed = false;
};

} // namespace game
