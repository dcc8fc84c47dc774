#pragma once

#include <QString>

#include <cstdio>

// gridwick-irc's only output: one line per event on stderr, for the user and the tests.
inline void statusLine(const QString &text)
{
    const QByteArray line = "gridwick-irc: " + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Text from outside shown in a status line: control characters spelt out, kept short.
inline QString printable(const QString &text, qsizetype max = 120)
{
    QString out;
    for (const QChar c : text) {
        if (out.size() >= max) {
            out += QStringLiteral("...");
            break;
        }
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}
