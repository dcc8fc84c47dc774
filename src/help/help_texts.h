#pragma once

#include <QString>

#include <span>

namespace help {

// One item of the "Help" submenu: its object name and the box it shows.
struct HelpText
{
    const char *item;
    const char *title;
    const char *text;

    QString boxTitle() const { return QString::fromLatin1(title); }
    QString boxText() const { return QString::fromLatin1(text); }
};

// The twelve help items in menu order.
std::span<const HelpText> helpTexts();

} // namespace help
