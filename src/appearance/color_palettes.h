#pragma once

#include "appearance/palette.h"
#include "appearance/palette_window.h"

#include <QPointer>

#include <array>
#include <functional>

class QWidget;

namespace appearance {

// The main window's five palette windows. Each is loaded by the first choice of its menu
// item, only brought forward by later ones while it is open, and unloaded by a swatch click,
// which recolours the setting's targets and stores the index. Any number may be open at once.
class ColorPalettes
{
public:
    struct Hooks
    {
        // The topmost rule, applied when a window loads.
        std::function<void(QWidget *)> applyTopmostRule;
        // Stores a picked index (0..15) in the setting, in memory.
        std::function<void(ColorSetting, int index)> storeIndex;
    };

    ColorPalettes(QWidget *mainWindow, Hooks hooks);
    ~ColorPalettes();
    ColorPalettes(const ColorPalettes &) = delete;
    ColorPalettes &operator=(const ColorPalettes &) = delete;

    // Click of the setting's menu item.
    void open(ColorSetting setting);
    // The setting's window while it is loaded, else null.
    PaletteWindow *window(ColorSetting setting) const;

private:
    QWidget *m_mainWindow;
    Hooks m_hooks;
    std::array<QPointer<PaletteWindow>, kColorSettings.size()> m_windows;
};

} // namespace appearance
