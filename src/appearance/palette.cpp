/*
 * Keeps the palette's colours, their spoken names and each setting's list of recoloured elements
 * in constant tables, and answers lookups into them. A stored index is tested with isPaletteIndex
 * before paletteColor turns it into a colour; colorTargets then tells the caller which elements
 * take it. Nothing here changes at run time or touches a widget.
 */
#include "appearance/palette.h"

namespace appearance {

namespace {

// Black, maroon, purple, navy, teal, green, olive, silver, grey, red, magenta, blue, cyan,
// lime, yellow, white.
constexpr std::array<QRgb, kPaletteSize> kPalette = {
    qRgb(0, 0, 0),       qRgb(128, 0, 0), qRgb(128, 0, 128), qRgb(0, 0, 128),
    qRgb(0, 128, 128),   qRgb(0, 128, 0), qRgb(128, 128, 0), qRgb(192, 192, 192),
    qRgb(128, 128, 128), qRgb(255, 0, 0), qRgb(255, 0, 255), qRgb(0, 0, 255),
    qRgb(0, 255, 255),   qRgb(0, 255, 0), qRgb(255, 255, 0), qRgb(255, 255, 255),
};

using P = ColorProperty;

// The names are matched against widget object names at run time: one that matches nothing trips an
// assertion in debug builds and is skipped otherwise. No element and property pair stands in two
// tables, so lblGOVER can take its text from Mark and its background from Back.
constexpr ColorTarget kMarkTargets[] = {
    {"TSL", P::Text}, {"TSC", P::Text}, {"TSR", P::Text}, {"MSL", P::Text}, {"MSC", P::Text},
    {"MSR", P::Text}, {"BSL", P::Text}, {"BSC", P::Text}, {"BSR", P::Text}, {"lblGOVER", P::Text},
};
constexpr ColorTarget kBackTargets[] = {
    {"frmMAIN", P::Background},  {"frameBOARD", P::Background}, {"frameMESSAGE", P::Background},
    {"lblGOVER", P::Background}, {"TSL", P::Background},        {"TSC", P::Background},
    {"TSR", P::Background},      {"MSL", P::Background},        {"MSC", P::Background},
    {"MSR", P::Background},      {"BSL", P::Background},        {"BSC", P::Background},
    {"BSR", P::Background},
};
// A Line entry takes effect only on a GridLine; applyTo passes over other widgets silently.
constexpr ColorTarget kForeTargets[] = {
    {"frameBOARD", P::Text}, {"frameMESSAGE", P::Text}, {"Line1", P::Line},
    {"Line2", P::Line},      {"Line3", P::Line},        {"Line4", P::Line},
};
constexpr ColorTarget kFontTargets[] = {{"CHATLOG", P::Text}, {"CHATSEND", P::Text}};
constexpr ColorTarget kFontBackTargets[] = {{"CHATLOG", P::Background},
                                            {"CHATSEND", P::Background}};

} // namespace

bool isPaletteIndex(int value)
{
    return value >= 0 && value < kPaletteSize;
}

// The range check is only an assertion, so callers test values from the settings file first: 15
// gives white, 16 must not get here.
QColor paletteColor(int index)
{
    Q_ASSERT(isPaletteIndex(index));
    return QColor(kPalette[size_t(index)]);
}

QString paletteColorName(int index)
{
    // Same order as kPalette, so one index serves both: 9 is red in each.
    static constexpr std::array<const char *, kPaletteSize> kNames = {
        "black", "maroon", "purple",  "navy", "teal", "green", "olive",  "silver",
        "grey",  "red",    "magenta", "blue", "cyan", "lime",  "yellow", "white"};
    Q_ASSERT(isPaletteIndex(index));
    return QLatin1String(kNames[size_t(index)]);
}

const char *paletteWindowName(ColorSetting setting)
{
    switch (setting) {
    case ColorSetting::Mark:
        return "frmXOC";
    case ColorSetting::Back:
        return "frmBKCLR";
    case ColorSetting::Fore:
        return "frmFRCLR";
    case ColorSetting::Font:
        return "frmFNTC";
    case ColorSetting::FontBack:
        return "frmFNTBK";
    }
    Q_UNREACHABLE();
}

// The span views a static table, so it stays valid for the whole run.
std::span<const ColorTarget> colorTargets(ColorSetting setting)
{
    switch (setting) {
    case ColorSetting::Mark:
        return kMarkTargets;
    case ColorSetting::Back:
        return kBackTargets;
    case ColorSetting::Fore:
        return kForeTargets;
    case ColorSetting::Font:
        return kFontTargets;
    case ColorSetting::FontBack:
        return kFontBackTargets;
    }
    // Reached only by a value outside the enumeration; a new setting needs its own case above.
    Q_UNREACHABLE();
}

} // namespace appearance
