#pragma once

#include "platform/printable.h"

#include <QString>

#include <cstdio>

// gridwick-irc's only output: one line per event on stderr, for the user and the tests.
inline void statusLine(const QString &text)
{
    const QByteArray line = "gridwick-irc: " + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
