// Fuzz target for the session log reader's decoding.
//
// The input is a log file's bytes: UTF-8 and Latin-1 lines, bare LF and CR LF, NULs, a last
// line with or without its end. It is read two ways that must both give what a plain reference
// gives:
//
//  1. chat::logLinesText on the whole input;
//  2. chat::LogFileReader on the same bytes in a file, read in pieces whose sizes the first
//     byte chooses, the pieces' texts joined.
//
// The reference splits the bytes at each LF; a line ended by LF loses one CR before it; a
// last piece after the last LF is a line when it is not empty; each line is decoded as UTF-8
// when it is valid UTF-8, otherwise as Latin-1 (one character per byte), then shown as the
// chat shows text (C0, DEL and C1 as \xNN, U+2028, U+2029 and the bidirectional controls
// U+202A-U+202E, U+2066-U+2069 as \uXXXX); the text is every line with a line break in front
// of it. The text never has more than four characters for each byte of the input, plus one.
// Any mismatch aborts, so libFuzzer keeps the input.

#include "chat/log_reader.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fault(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "fuzz_log: %s: %s\n", what, input.left(256).toHex(' ').constData());
    std::abort();
}

QString shown(const QString &line)
{
    QString out;
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f))
            out += QStringLiteral("\\x%1").arg(uint(u), 2, 16, QLatin1Char('0'));
        else if (u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e) ||
                 (u >= 0x2066 && u <= 0x2069))
            out += QStringLiteral("\\u") + QString::number(uint(u), 16).toUpper();
        else
            out += c;
    }
    return out;
}

QString reference(const QByteArray &bytes)
{
    QString text;
    const QList<QByteArray> pieces = bytes.split('\n');
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        QByteArray line = pieces[i];
        const bool ended = i + 1 < pieces.size();
        if (!ended && line.isEmpty())
            break;
        if (ended && line.endsWith('\r'))
            line.chop(1);
        text += u'\n';
        if (QByteArrayView(line).isValidUtf8())
            text += shown(QString::fromUtf8(line));
        else
            text += shown(QString::fromLatin1(line));
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString expected = reference(input);
    const QString whole = chat::logLinesText(input);
    if (whole != expected)
        fault("logLinesText differs from the reference", input);
    if (whole.size() > 4 * input.size() + 1)
        fault("more than four characters for a byte", input);

    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("GRWLOG.TXT"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(input) != input.size())
            fault("cannot write the file", input);
    }
    // Pieces of 1 to 64 bytes, so that lines and UTF-8 sequences are cut at every place.
    const qsizetype piece = size > 0 ? 1 + data[0] % 64 : 1;
    chat::LogFileReader reader(path);
    if (reader.size() != input.size())
        fault("the reader sees another size", input);
    QString joined;
    for (int guard = 0; !reader.atEnd(); ++guard) {
        if (guard > input.size() + 2)
            fault("the reader does not come to its end", input);
        joined += reader.next(piece);
    }
    if (reader.bytesRead() != input.size())
        fault("the reader did not read every byte", input);
    if (joined != expected)
        fault("the text read in pieces differs from the reference", input);
    return 0;
}
