#pragma once

#include "appearance/palette.h"

#include <functional>

class QColor;
class QWidget;

namespace appearance {

// ApplyPaletteColor: sets every target of the setting, in the order of colorTargets(), to the
// colour. The targets are found by their object names: mainWindow itself or its children.
void ApplyPaletteColor(QWidget *mainWindow, ColorSetting setting, const QColor &color);

// ApplyColorSettings: the five stored indices in start-up order, each through
// ApplyPaletteColor with its palette colour. A value outside 0..15 applies nothing: that
// setting's targets keep the colours they have.
void ApplyColorSettings(QWidget *mainWindow, const std::function<int(ColorSetting)> &storedIndex);

} // namespace appearance
