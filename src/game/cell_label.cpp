#include "game/cell_label.h"

#include "game/board_frame.h"
#include "game/board_keys.h"
#include "platform/focus_ring.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace game {

namespace {

// A cell as an assistive tool sees it: a button whose press plays the cell.
class CellAccessible final : public QAccessibleWidget
{
public:
    explicit CellAccessible(CellLabel *cell) : QAccessibleWidget(cell, QAccessible::Button) {}

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction())
            static_cast<CellLabel *>(widget())->activate();
        else
            QAccessibleWidget::doAction(actionName);
    }
};

QAccessibleInterface *cellAccessible(const QString &className, QObject *object)
{
    if (className == QLatin1String(CellLabel::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new CellAccessible(static_cast<CellLabel *>(object));
    return nullptr;
}

} // namespace

CellLabel::CellLabel(int cell, QWidget *parent) : QLabel(parent), m_cell(cell)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(cellAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    // Tab and the arrows only: a click leaves the focus where it is.
    setFocusPolicy(Qt::TabFocus);
    setProperty(platform::FocusRings::kDrawsOwnFocusMark, true);
    setAccessibleName(cellAccessibleName(m_cell, QString()));
}

void CellLabel::showCaption(const QString &caption)
{
    setText(caption);
    setAccessibleName(cellAccessibleName(m_cell, caption));
}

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

void CellLabel::paintEvent(QPaintEvent *)
{
    // QLabel's own painting of a plain text, drawn as a disabled label's while the board takes
    // no move: the cells look as they did when the disabled board disabled them.
    const auto *board = qobject_cast<const BoardFrame *>(parentWidget());
    const bool looksEnabled = isEnabled() && (!board || board->takesMoves());
    QStyleOption option;
    option.initFrom(this);
    if (!looksEnabled) {
        option.state &= ~QStyle::State_Enabled;
        option.palette.setCurrentColorGroup(QPalette::Disabled);
    }
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(),
                          int(QStyle::visualAlignment(layoutDirection(), alignment())) |
                              Qt::TextForceLeftToRight,
                          option.palette, looksEnabled, text(), foregroundRole());
    if (!hasFocus())
        return;
    // The cell is transparent: the board's background (the cell's Window colour follows it)
    // is what the outline lies on. Marks and background may share a colour; the outline is
    // black or white whatever they are.
    painter.setPen(QPen(platform::contrastingMark(palette().color(QPalette::Window)), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(kMarkInset, kMarkInset, -kMarkInset - 1, -kMarkInset - 1));
}

} // namespace game
