#include "appearance/color_palettes.h"

#include "appearance/apply_colors.h"

namespace appearance {

ColorPalettes::ColorPalettes(QWidget *mainWindow, Hooks hooks)
    : m_mainWindow(mainWindow), m_hooks(std::move(hooks))
{
}

ColorPalettes::~ColorPalettes()
{
    // The windows have no parent: they go with the main window that opened them.
    for (QPointer<PaletteWindow> &w : m_windows)
        delete w.data();
}

void ColorPalettes::open(ColorSetting setting)
{
    QPointer<PaletteWindow> &slot = m_windows[size_t(setting)];
    if (!slot) {
        slot = new PaletteWindow(setting, [this, setting](int index, const QColor &color) {
            ApplyPaletteColor(m_mainWindow, setting, color);
            if (m_hooks.storeIndex)
                m_hooks.storeIndex(setting, index);
            // The window is closing: a choice before its deletion loads a fresh one.
            m_windows[size_t(setting)].clear();
        });
        if (m_hooks.applyTopmostRule)
            m_hooks.applyTopmostRule(slot);
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
}

PaletteWindow *ColorPalettes::window(ColorSetting setting) const
{
    return m_windows[size_t(setting)];
}

} // namespace appearance
