#include "platform/focus_ring.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QFocusFrame>
#include <QPainter>
#include <QWidget>

#include <cmath>

namespace platform {

namespace {

// The relative luminance of an sRGB colour: each channel made linear, then weighted.
double luminance(const QColor &color)
{
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

// Sits in the margin around its control (the style's focus-frame margins, masked to that
// band) and paints a solid ring there.
class RingFrame final : public QFocusFrame
{
public:
    explicit RingFrame(QWidget *parent) : QFocusFrame(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QWidget *under = parentWidget();
        const QColor background = under ? under->palette().color(under->backgroundRole())
                                        : palette().color(QPalette::Window);
        QPainter painter(this);
        painter.setPen(Qt::NoPen);
        painter.setBrush(contrastingMark(background));
        const QRect outer = rect();
        const QRect inner = outer.adjusted(FocusRings::kWidth, FocusRings::kWidth,
                                           -FocusRings::kWidth, -FocusRings::kWidth);
        painter.drawRect(outer.x(), outer.y(), outer.width(), FocusRings::kWidth);
        painter.drawRect(outer.x(), inner.bottom() + 1, outer.width(), FocusRings::kWidth);
        painter.drawRect(outer.x(), inner.y(), FocusRings::kWidth, inner.height());
        painter.drawRect(inner.right() + 1, inner.y(), FocusRings::kWidth, inner.height());
    }
};

} // namespace

QColor contrastingMark(const QColor &background)
{
    const double l = luminance(background);
    // Contrast ratios (lighter + 0.05) / (darker + 0.05) against black and against white.
    const double withBlack = (l + 0.05) / 0.05;
    const double withWhite = 1.05 / (l + 0.05);
    return withBlack >= withWhite ? QColor(Qt::black) : QColor(Qt::white);
}

FocusRings::FocusRings(QObject *parent) : QObject(parent) {}

FocusRings::~FocusRings()
{
    delete m_frame.data();
}

QWidget *FocusRings::ringed() const
{
    return m_frame && m_frame->isVisible() ? m_frame->widget() : nullptr;
}

bool FocusRings::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::FocusIn && watched->isWidgetType()) {
        switch (static_cast<QFocusEvent *>(event)->reason()) {
        case Qt::TabFocusReason:
        case Qt::BacktabFocusReason:
        case Qt::ShortcutFocusReason:
            m_keyboard = true;
            break;
        case Qt::MouseFocusReason:
            m_keyboard = false;
            break;
        default:
            // A window activated again, a popup closed, the program moving the focus: the
            // user's way of working has not changed.
            break;
        }
        follow(static_cast<QWidget *>(watched));
    }
    return QObject::eventFilter(watched, event);
}

void FocusRings::follow(QWidget *widget)
{
    const bool ring =
        m_keyboard && !widget->isWindow() && !widget->property(kDrawsOwnFocusMark).toBool();
    if (!ring) {
        if (m_frame)
            m_frame->setWidget(nullptr);
        return;
    }
    // The frame lives among the control's siblings, so it goes when their window goes.
    if (!m_frame)
        m_frame = new RingFrame(widget);
    m_frame->setWidget(widget);
    m_frame->update();
}

} // namespace platform
