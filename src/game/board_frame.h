#pragma once

#include <QGroupBox>

namespace game {

// frameBOARD. Whose turn it is belongs to the engine, not to the frame's enabled state: a
// disabled frame would disable its cells, and a disabled widget takes no keyboard focus, so
// the board could not be reached by Tab while it waits. The frame stays enabled and is drawn
// as a disabled one while it takes no move, so that it looks as it always has.
class BoardFrame : public QGroupBox
{
    Q_OBJECT
public:
    BoardFrame(const QString &title, QWidget *parent = nullptr);

    bool takesMoves() const { return m_takesMoves; }
    void setTakesMoves(bool takesMoves);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_takesMoves = false;
};

} // namespace game
