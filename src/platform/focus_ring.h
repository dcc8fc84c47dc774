#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

class QFocusFrame;
class QWidget;

namespace platform {

// Black or white, whichever stands out more against background (by the contrast ratio of
// their relative luminances), so that a mark drawn over any colour of the palette shows.
QColor contrastingMark(const QColor &background);

// A clearly visible ring around the control that has the keyboard focus, in every window of
// the program, once the user moves the focus by keyboard (Tab, Shift+Tab, a shortcut), and
// gone again when a click moves it: a mouse player sees nothing new. The style's own focus
// line is faint on the grey background; this one is two pixels wide, outside the control, in
// black or white against the background it lies on.
//
// Installed on the application, it sees the focus enter every widget. A widget that draws its
// own focus mark (a board cell) sets the property kDrawsOwnFocusMark and gets no ring.
class FocusRings : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kDrawsOwnFocusMark = "drawsOwnFocusMark";
    static constexpr int kWidth = 2;

    explicit FocusRings(QObject *parent = nullptr);
    ~FocusRings() override;

    // The control the ring is around now, or null.
    QWidget *ringed() const;
    // The focus came last by keyboard: a focus that moves by code (a window activated again,
    // a popup closed) keeps the ring.
    bool keyboardMode() const { return m_keyboard; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void follow(QWidget *widget);

    QPointer<QFocusFrame> m_frame;
    bool m_keyboard = false;
};

} // namespace platform
