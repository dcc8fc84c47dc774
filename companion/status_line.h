#pragma once

#include "platform/printable.h"

#include <QString>

#include <cstdio>

// gridwick-irc's only output: one line per event on stderr, for the user and the tests. The
// whole line goes through printable() as well, so that no path can put a control character
// on the user's terminal or split one event over two lines.
inline void statusLine(const QString &text)
{
    const QByteArray line = "gridwick-irc: " + printable(text, -1).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
