#pragma once

#include <QColor>
#include <QString>

#include <array>
#include <span>

// The palette and the five colour settings as plain data: which colours there are, which
// elements of the main window each setting recolours, and in what order.
namespace appearance {

// Palette: 16 fixed colours, index 0 to 15; swatch CLRk shows index k - 1.
inline constexpr int kPaletteSize = 16;
bool isPaletteIndex(int value);
// index must be a palette index.
QColor paletteColor(int index);
// "black" ... "white": what a screen reader says for a swatch.
QString paletteColorName(int index);

enum class ColorSetting
{
    Mark,     // MarkColorIndex, frmXOC
    Back,     // BackColorIndex, frmBKCLR
    Fore,     // ForeColorIndex, frmFRCLR
    Font,     // FontColorIndex, frmFNTC
    FontBack, // FontBackColorIndex, frmFNTBK
};
inline constexpr std::array<ColorSetting, 5> kColorSettings = {
    ColorSetting::Mark, ColorSetting::Back, ColorSetting::Fore, ColorSetting::Font,
    ColorSetting::FontBack};
// The order in which start-up applies the stored settings.
inline constexpr std::array<ColorSetting, 5> kStartupOrder = {
    ColorSetting::Back, ColorSetting::Fore, ColorSetting::Font, ColorSetting::FontBack,
    ColorSetting::Mark};

// The object name of the setting's palette window.
const char *paletteWindowName(ColorSetting setting);

enum class ColorProperty
{
    Text,       // the text colour (a frame's caption, a label's text, an edit box's text)
    Background, // the background colour (an edit box's field)
    Line,       // a board grid line's colour
};

struct ColorTarget
{
    const char *name; // the element's object name on the main window
    ColorProperty property;
};

// The elements a setting recolours, in the order they are set.
std::span<const ColorTarget> colorTargets(ColorSetting setting);

} // namespace appearance
