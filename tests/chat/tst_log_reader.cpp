// Reading the session log for the viewer: the text a piece of the file gives, and reading a
// file in pieces of any size gives the same text as reading it at once.
#include "chat/log_reader.h"
#include "support/test_main.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// QVERIFY and QCOMPARE return from the function they stand in, so this must be void. A failure
// here marks the test failed but leaves only this helper.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A piece may give no text although more is to come, so the loop asks atEnd() and not whether the
// text is empty. The guard turns a reader that never reaches its end into a failed comparison
// instead of a hang; one byte at a time needs only a little over 3000 rounds.
QString readInPieces(const QString &path, qsizetype piece)
{
    chat::LogFileReader reader(path);
    QString text;
    int guard = 0;
    while (!reader.atEnd() && guard++ < 1000000)
        text += reader.next(piece);
    return text;
}

// A log with lines of every kind: long and short, empty, UTF-8 with characters of two, three
// and four bytes, and an old line in Latin-1.
QByteArray mixedLog()
{
    QByteArray log;
    log += "Session Started With bob At: 3/7/01 9:05:02 AM\r\n";
    log += "\r\n";
    log += "J\xc3\xbcrgen>\xe2\x82\xac, \"\xf0\x9f\x98\x80\"\r\n";
    // The byte 0xe9 followed by '>' is not valid UTF-8, so this line alone must fall back to
    // Latin-1 while its neighbours stay UTF-8.
    log += "caf\xe9>old line\r\n";
    // Longer than most of the piece sizes tested, so the reader has to gather one line over
    // several calls.
    log += QByteArray(3000, 'z') + "\r\n";
    log += "bob>a, b\r\n";
    log += "Session Ended At: 3/7/01 9:17:45 AM\r\n";
    return log;
}

} // namespace

class TestLogReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each line is given with a line feed in front and its own end removed: "a\r\nb\r\n" becomes
    // "\na\nb". This makes the viewer's first line empty, and lets the texts of successive pieces
    // be joined with nothing between them.
    void linesText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << QByteArray() << QString();
        QTest::newRow("one line") << QByteArray("a\r\n") << u"\na"_s;
        QTest::newRow("two lines") << QByteArray("a\r\nb\r\n") << u"\na\nb"_s;
        QTest::newRow("last line without its end") << QByteArray("a\r\nb") << u"\na\nb"_s;
        // One empty line is not the same as no line: it still gives its line feed.
        QTest::newRow("one empty line") << QByteArray("\r\n") << u"\n"_s;
        QTest::newRow("empty lines") << QByteArray("\r\n\r\na\r\n\r\n") << u"\n\n\na\n"_s;
        // A lone line feed ends a line too; a CR is dropped only as part of a line end.
        QTest::newRow("bare line feeds") << QByteArray("a\nb\n") << u"\na\nb"_s;
        QTest::newRow("commas and quotes whole")
            << QByteArray("bob>\"a\", b,,\"\r\n") << u"\nbob>\"a\", b,,\""_s;
        // An older log's lines show through the chat's filter: a CR inside a line, controls,
        // separators and bidirectional controls are spelt out.
        QTest::newRow("a carriage return inside a line shown")
            << QByteArray("a\rb\r\n") << u"\na\\x0db"_s;
        QTest::newRow("controls shown, UTF-8")
            << QByteArray("bob>\x1b]0;x\x07\xe2\x80\xa8\xe2\x80\xae\x7f\r\nok\r\n")
            << u"\nbob>\\x1b]0;x\\x07\\u2028\\u202E\\x7f\nok"_s;
        // Since 0xe9 makes the line Latin-1, 0x85 is read as the control U+0085 and spelt out, so
        // the filter must run after decoding.
        QTest::newRow("controls shown, Latin-1")
            << QByteArray("caf\xe9\x1b[2J\x85\r\n") << u"\ncaf\u00e9\\x1b[2J\\x85"_s;
        QTest::newRow("UTF-8") << QByteArray("J\xc3\xbcrgen>\xe2\x82\xac \xf0\x9f\x98\x80\r\n")
                               << u"\nJ\u00fcrgen>\u20ac \U0001F600"_s;
        QTest::newRow("a Latin-1 line")
            << QByteArray("caf\xe9, na\xefve\r\n") << u"\ncaf\u00e9, na\u00efve"_s;
        // The bytes c3 bc are one character on the second line. On the third, the 0xff makes the
        // whole line Latin-1, and the same two bytes become two characters.
        QTest::newRow("each line decoded on its own")
            << QByteArray("caf\xe9\r\n\xc3\xbc\r\n\xc3\xbc\xff\r\n")
            << u"\ncaf\u00e9\n\u00fc\n\u00c3\u00bc\u00ff"_s;
        // Read as Latin-1, bytes 0x80 to 0x9f are the C1 controls, spelt out.
        QTest::newRow("a cut UTF-8 character at a line end")
            << QByteArray("a\xe2\x82\r\nb\r\n") << u"\na\u00e2\\x82\nb"_s;
        // ed a0 80 would encode U+D800, half of a surrogate pair, which UTF-8 forbids. Read as
        // Latin-1, 0xed and 0xa0 are kept and 0x80 is a control.
        QTest::newRow("an encoded surrogate is not UTF-8")
            << QByteArray("\xed\xa0\x80\r\n") << u"\n\u00ed\u00a0\\x80"_s;
        QTest::newRow("invalid, last line without its end")
            << QByteArray("a\r\n\xe9") << u"\na\n\u00e9"_s;
    }
    void linesText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(chat::logLinesText(bytes), expected);
    }

    // One byte at a time cuts through every multi-byte character and every CR LF; 1 << 20 is far
    // more than the file holds.
    void piecesGiveTheWholeText_data()
    {
        QTest::addColumn<qsizetype>("piece");
        QTest::newRow("1 byte") << qsizetype(1);
        QTest::newRow("2 bytes") << qsizetype(2);
        QTest::newRow("7 bytes") << qsizetype(7);
        QTest::newRow("64 bytes") << qsizetype(64);
        QTest::newRow("less than the long line") << qsizetype(1000);
        QTest::newRow("all at once") << qsizetype(1 << 20);
    }
    void piecesGiveTheWholeText()
    {
        QFETCH(qsizetype, piece);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"GRWLOG.TXT"_s);
        writeFile(path, mixedLog());
        // The expected text is written out by hand and not taken from logLinesText(), so a mistake
        // shared by both ways of reading would still show.
        const QString expected = u"\nSession Started With bob At: 3/7/01 9:05:02 AM\n\n"
                                 u"J\u00fcrgen>\u20ac, \"\U0001F600\"\n"
                                 u"caf\u00e9>old line\n"_s +
                                 QString(3000, u'z') +
                                 u"\nbob>a, b\nSession Ended At: 3/7/01 9:17:45 AM"_s;
        QCOMPARE(readInPieces(path, piece), expected);
    }

    // The file is 8 + 4 = 12 bytes. The first four, "abcd", hold no line end and are kept back;
    // the next four complete the line, and all of it comes out at once.
    void pieceWithoutAWholeLineGivesNothingYet()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"GRWLOG.TXT"_s);
        writeFile(path, "abcdef\r\ngh\r\n");
        chat::LogFileReader reader(path);
        QCOMPARE(reader.size(), 12);
        QCOMPARE(reader.next(4), QString());
        // bytesRead() counts what was taken from the file, even when no text has come of it yet.
        QCOMPARE(reader.bytesRead(), 4);
        QCOMPARE(reader.next(4), u"\nabcdef"_s);
        QVERIFY(!reader.atEnd());
        QCOMPARE(reader.next(100), u"\ngh"_s);
        QVERIFY(reader.atEnd());
        // Reading on past the end is allowed and gives nothing.
        QCOMPARE(reader.next(100), QString());
    }

    // The end is fixed when the reader is made, here at 10 bytes. In pieces of 3 the fourth read
    // must stop after one byte, although 7 more have been added by then.
    void linesAddedAfterOpeningStayOut()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"GRWLOG.TXT"_s);
        writeFile(path, "one\r\ntwo\r\n");
        chat::LogFileReader reader(path);
        QFile more(path);
        QVERIFY(more.open(QIODevice::Append));
        more.write("three\r\n");
        // Closing writes out QFile's buffer, so the third line is really in the file before the
        // first read.
        more.close();
        QString text;
        while (!reader.atEnd())
            text += reader.next(3);
        QCOMPARE(text, u"\none\ntwo"_s);
    }

    void nothingToRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no file") << u"missing"_s;
        QTest::newRow("an empty file") << u"empty"_s;
        QTest::newRow("a folder") << u"folder"_s;
        QTest::newRow("unreadable") << u"unreadable"_s;
    }
    // In each case the reader starts at its end and gives no text, so a caller needs no separate
    // error path. "missing" matches no branch: the path is simply not created.
    void nothingToRead()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath(u"GRWLOG.TXT"_s);
        if (kind == u"empty"_s) {
            writeFile(path, {});
        } else if (kind == u"folder"_s) {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == u"unreadable"_s) {
            if (testsupport::isRoot()) {
                // Root reads an unreadable file: the case runs as an ordinary user instead.
                const QString failure = testsupport::runCaseAsOrdinaryUser();
                QVERIFY2(failure.isEmpty(), qPrintable(failure));
                // The case has already run as the other user; going on here as root would read the
                // file and fail.
                return;
            }
            writeFile(path, "secret\r\n");
            // With only the owner's write permission left, an ordinary user cannot open the file
            // for reading.
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
        }
        chat::LogFileReader reader(path);
        QVERIFY(reader.atEnd());
        QCOMPARE(reader.next(100), QString());
    }
};

GRIDWICK_TEST_GUILESS_MAIN(TestLogReader)
#include "tst_log_reader.moc"
