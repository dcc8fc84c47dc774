#pragma once

#include <QString>

#include <cstdio>

// Text from outside (a peer, the server, the game) shown in a status line: every control
// character (C0, DEL and C1, which a terminal may act on) spelt out as \xNN, and kept to max
// UTF-16 units, never cutting a surrogate pair, with "..." when cut. A negative max keeps
// everything.
inline QString printable(const QString &text, qsizetype max = 120)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x7f && u <= 0x9f);
        const bool pair =
            c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (max >= 0 && out.size() + (control ? 4 : pair ? 2 : 1) > max) {
            out += QStringLiteral("...");
            break;
        }
        if (control) {
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        } else if (pair) {
            out += c;
            out += text[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// gridwick-irc's only output: one line per event on stderr, for the user and the tests. The
// whole line goes through printable() as well, so that no path can put a control character
// on the user's terminal or split one event over two lines.
inline void statusLine(const QString &text)
{
    const QByteArray line = "gridwick-irc: " + printable(text, -1).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}
