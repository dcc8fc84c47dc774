#pragma once

#include <QString>

// Text from outside shown to a person: control characters spelt out as \xNN, kept short.
// The one filter for every line that shows such text, in the programs and the tools alike.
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
