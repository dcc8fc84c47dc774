#pragma once

#include <QLabel>

namespace game {

// A board cell: a label that reports a click (press and release on it). A disabled board
// disables its cells, and a disabled widget gets no mouse events, so no click is reported.
class CellLabel : public QLabel
{
    Q_OBJECT
public:
    explicit CellLabel(QWidget *parent = nullptr);

Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

} // namespace game
