#pragma once

#include <QString>

// Text from outside shown to a person: every control character (C0, DEL and C1, which a
// terminal may act on) spelt out as \xNN, kept to max UTF-16 units (never cutting a surrogate
// pair) with "..." when cut; a negative max keeps everything. The one filter for every line
// that shows such text, in the programs and the tools alike.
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
