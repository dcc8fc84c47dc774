#pragma once

#include "appearance/palette.h"

#include <QColor>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;

namespace appearance {

// One palette window ("Color Selection"): no border, no title bar, black, with the swatches
// CLR1..CLR16 in two rows of eight covering it. A click on swatch CLRk hands its index k - 1
// and the colour it shows to the pick handler, then the window unloads itself.
//
// By keyboard: the window opens with the focus on CLR1; the arrows move it within the rows and
// columns (wrapping), Enter or Space picks the swatch as a click does. Once a key has moved
// it, the focused swatch shows a two-pixel outline inside its border, black or white against
// its colour. A screen reader hears each swatch as a button named by its colour.
class PaletteWindow : public QWidget
{
    Q_OBJECT
public:
    using PickHandler = std::function<void(int index, const QColor &color)>;

    PaletteWindow(ColorSetting setting, PickHandler onPick);

    ColorSetting setting() const { return m_setting; }
    // CLRk, k = 1..16.
    QLabel *swatch(int k) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void pick(int k);
    // A key has moved the focus: from now on the focused swatch shows its outline.
    void showMarks();

    ColorSetting m_setting;
    PickHandler m_onPick;
    std::array<QLabel *, kPaletteSize> m_swatches{};
};

} // namespace appearance
