#pragma once

#include <QString>

namespace platform {

// A name typed into a box without the blanks around it: the link name in the start-up
// dialog, a nick in the two session dialogs. Only spaces are blanks; a tab or a line break
// stays, and so do the blanks inside.
inline QString trimBlanks(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && text.at(end - 1) == QLatin1Char(' '))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace platform
