#pragma once

#include "link/printable.h"

#include <QString>

#include <cstdio>

// gridwick-irc's only output: one line per event on stderr, for the user and the tests. The
// whole line goes through printable() as well, so that no path can put a control character
// on the user's terminal or split one event over two lines.
// The program's name in front of each line: another program on the same IRC layer (the bot)
// sets its own before the first line.
inline QByteArray &statusProgram()
{
    static QByteArray name = "gridwick-irc";
    return name;
}

inline void statusLine(const QString &text)
{
    const QByteArray line = statusProgram() + ": " + printable(text, -1).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
