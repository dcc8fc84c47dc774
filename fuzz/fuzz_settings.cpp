// Fuzz target for the settings file reader.
//
// Every input is read three ways that must agree:
//
//  1. parseSettings on the whole text;
//  2. a plain reference reader: turn every comma, tab, CR and LF into a space, split at spaces,
//     drop empty pieces, and require each of the first seven pieces to be an optional "-" and
//     decimal digits within -32768..32767;
//  3. LoadSettings on the same bytes written to a file (the file is read in pieces).
//
// A text that reads must also write back in the fixed layout (each field in its 14-character
// zone, CR LF at the end) and read back to the same values. Any mismatch aborts.

#include "app/settings.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

std::optional<Settings> reference(QByteArray text)
{
    for (char &c : text) {
        if (c == ',' || c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    }
    QList<qint16> values;
    for (const QByteArray &piece : text.split(' ')) {
        if (piece.isEmpty())
            continue;
        const qsizetype start = piece.startsWith('-') ? 1 : 0;
        if (piece.size() == start)
            return std::nullopt;
        int magnitude = 0; // held at 100000 once past any 16-bit value, leading zeros or not
        for (qsizetype i = start; i < piece.size(); ++i) {
            if (piece[i] < '0' || piece[i] > '9')
                return std::nullopt;
            magnitude = std::min(magnitude * 10 + (piece[i] - '0'), 100000);
        }
        const int v = start ? -magnitude : magnitude;
        if (v < -32768 || v > 32767)
            return std::nullopt;
        values.append(qint16(v));
        if (values.size() == 7)
            break;
    }
    if (values.size() < 7)
        return std::nullopt;
    Settings s;
    s.BoardOnly = values[0];
    s.AlwaysOnTop = values[1];
    s.BackColorIndex = values[2];
    s.ForeColorIndex = values[3];
    s.FontColorIndex = values[4];
    s.FontBackColorIndex = values[5];
    s.MarkColorIndex = values[6];
    return s;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<Settings> parsed = parseSettings(text);
    check(parsed == reference(text));

    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("GRW.DAT"));
    {
        QFile file(path);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        check(file.write(text) == text.size());
    }
    Settings loaded;
    const bool ok = LoadSettings(loaded, path);
    check(ok == parsed.has_value());
    if (!parsed)
        return 0;
    check(loaded == *parsed);

    const QByteArray written = formatSettings(*parsed);
    check(written.size() >= 14 * 6 + 3 + 2 && written.endsWith("\r\n"));
    for (int k = 0; k < 7; ++k) {
        const char sign = written[14 * k];
        check(sign == ' ' || sign == '-');
        check(written[14 * k + 1] >= '0' && written[14 * k + 1] <= '9');
        if (k > 0)
            check(written[14 * k - 1] == ' ');
    }
    check(parseSettings(written) == parsed);
    return 0;
}
