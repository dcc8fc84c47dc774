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
class PaletteWindow : public QWidget
{
    Q_OBJECT
public:
    using PickHandler = std::function<void(int index, const QColor &color)>;

    PaletteWindow(ColorSetting setting, PickHandler onPick);

    ColorSetting setting() const { return m_setting; }
    // CLRk, k = 1..16.
    QLabel *swatch(int k) const;

private:
    void pick(int k);

    ColorSetting m_setting;
    PickHandler m_onPick;
    std::array<QLabel *, kPaletteSize> m_swatches{};
};

} // namespace appearance
