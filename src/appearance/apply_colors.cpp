#include "appearance/apply_colors.h"

#include "appearance/grid_line.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QWidget>

namespace appearance {

namespace {

QWidget *findTarget(QWidget *mainWindow, const char *name)
{
    const QLatin1String wanted(name);
    if (mainWindow->objectName() == wanted)
        return mainWindow;
    return mainWindow->findChild<QWidget *>(wanted);
}

void setRole(QWidget *widget, QPalette::ColorRole role, const QColor &color)
{
    QPalette palette = widget->palette();
    // Every colour group, so that a disabled board and an inactive window keep the colour.
    palette.setColor(role, color);
    widget->setPalette(palette);
}

void applyTo(QWidget *widget, ColorProperty property, const QColor &color)
{
    // Edit boxes draw their text and field with Text and Base; frames, labels and the window
    // with WindowText and Window.
    const bool editBox =
        qobject_cast<QLineEdit *>(widget) || qobject_cast<QPlainTextEdit *>(widget);
    switch (property) {
    case ColorProperty::Text:
        setRole(widget, editBox ? QPalette::Text : QPalette::WindowText, color);
        break;
    case ColorProperty::Background:
        setRole(widget, editBox ? QPalette::Base : QPalette::Window, color);
        break;
    case ColorProperty::Line:
        if (auto *line = dynamic_cast<GridLine *>(widget))
            line->setColor(color);
        break;
    }
}

} // namespace

void ApplyPaletteColor(QWidget *mainWindow, ColorSetting setting, const QColor &color)
{
    for (const ColorTarget &target : colorTargets(setting)) {
        QWidget *widget = findTarget(mainWindow, target.name);
        Q_ASSERT_X(widget, "ApplyPaletteColor", target.name);
        if (widget)
            applyTo(widget, target.property, color);
    }
}

void ApplyColorSettings(QWidget *mainWindow, const std::function<int(ColorSetting)> &storedIndex)
{
    for (const ColorSetting setting : kStartupOrder) {
        const int index = storedIndex(setting);
        if (isPaletteIndex(index))
            ApplyPaletteColor(mainWindow, setting, paletteColor(index));
    }
}

} // namespace appearance
