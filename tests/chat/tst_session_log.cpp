// The session log: the date and time of its session lines under various locales, the line
// texts, and the one write that appends a line whole or not at all, from one process or two.
#include "chat/log_write.h"
#include "chat/session_log.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The month and day have one digit each, so an expected text shows whether a locale pads them:
// 3/7/01 in US English, 07.03.01 in German.
const QDate kDay(2001, 3, 7);

// Reads without text translation, so CR LF stays visible to the comparisons. A file that can't be
// opened gives an empty array, just like an empty file.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed check here returns from this helper alone: the test is marked as failed, but its caller
// runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A separate program, for what needs a process of its own: another system locale, a file size
// limit, or a second writer. The tests pass it the log's path, then a mode word and that mode's
// arguments.
QString helperPath()
{
    return testsupport::binDir() + u"/session_log_helper"_s;
}

// How many of this process's descriptors are open on path.
int openDescriptorsOn(const QString &path)
{
    // The links under /proc/self/fd point to resolved absolute paths, so path is resolved before
    // comparing. The file must exist, or canonicalFilePath() gives an empty string.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == target)
            ++count;
    }
    return count;
}

// One step of a scripted write(2).
struct Step
{
    // Whole and Short write to the file for real, Short at most value bytes. Interrupt and Fail
    // write nothing and return -1 with errno set; Nothing returns 0.
    enum Kind
    {
        Whole,
        Short,
        Interrupt,
        Fail,
        Nothing
    } kind = Whole;
    int value = 0; // bytes for Short, errno for Fail
};

} // namespace

// Lets a test data column hold the steps. The macro specializes a Qt template, so it has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(std::vector<Step>)

class TestSessionLog : public QObject
{
    Q_OBJECT
private:
    // Made anew by init() for each test function and each data row, so no row sees a log that
    // another one left.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString &name = chat::kLogFileName) const { return m_dir->filePath(name); }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }
    void cleanup()
    {
        // Folders a test made read-only must be writable again to be removed.
        QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
        m_dir.reset();
    }

    // The zone field has to take its separator or brackets with it, while quoted text and the
    // other fields stay as they are.
    void zoneLeavesTheFormat_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");
        QTest::newRow("after a blank") << u"h:mm:ss AP t"_s << u"h:mm:ss AP"_s;
        QTest::newRow("in brackets") << u"HH:mm:ss (t)"_s << u"HH:mm:ss"_s;
        QTest::newRow("in square brackets") << u"APh:mm:ss [t]"_s << u"APh:mm:ss"_s;
        QTest::newRow("after a comma") << u"h:mm:ss AP, t"_s << u"h:mm:ss AP"_s;
        QTest::newRow("in front") << u"t HH:mm:ss"_s << u"HH:mm:ss"_s;
        QTest::newRow("in front of the day period") << u"t APh:mm:ss"_s << u"APh:mm:ss"_s;
        // The full stop outside the quotes belongs to the hour format and stays; just the blank
        // before the zone goes with it.
        QTest::newRow("after quoted text") << u"H:mm:ss 'ч'. t"_s << u"H:mm:ss 'ч'."_s;
        QTest::newRow("quoted t stays") << u"'Klock' H.mm:ss (t)"_s << u"'Klock' H.mm:ss"_s;
        // The t of 'at' is quoted, hence literal text. Removing every t would damage the word.
        QTest::newRow("t inside quotes is text") << u"HH:mm:ss 'at' t"_s << u"HH:mm:ss 'at'"_s;
        // With the field gone, two blanks would meet; one of them has to go as well.
        QTest::newRow("between fields") << u"HH:mm t ss"_s << u"HH:mm ss"_s;
        // A run of t's is one field and goes as a whole.
        QTest::newRow("a longer zone field") << u"HH:mm:ss tttt"_s << u"HH:mm:ss"_s;
        QTest::newRow("no zone") << u"HH:mm:ss"_s << u"HH:mm:ss"_s;
    }
    void zoneLeavesTheFormat()
    {
        QFETCH(QString, format);
        QFETCH(QString, expected);
        QCOMPARE(chat::timeFormatWithoutZone(format), expected);
    }

    void dateAndTime_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QString>("expected");
        const QLocale us(QLocale::English, QLocale::UnitedStates);
        QTest::newRow("US morning") << us << QTime(9, 5, 2) << u"3/7/01 9:05:02 AM"_s;
        QTest::newRow("US evening") << us << QTime(21, 5, 2) << u"3/7/01 9:05:02 PM"_s;
        QTest::newRow("US noon") << us << QTime(12, 0, 0) << u"3/7/01 12:00:00 PM"_s;
        // At exactly midnight the text is the date alone, with no blank after it.
        QTest::newRow("US midnight") << us << QTime(0, 0, 0) << u"3/7/01"_s;
        // Milliseconds don't count: 0:00:00.999 is still midnight.
        QTest::newRow("US midnight, within its second") << us << QTime(0, 0, 0, 999) << u"3/7/01"_s;
        // Together with the next row this pins the rule to hour, minute and second all being zero.
        // A test of the hour alone would drop 12:00:01 AM and 12:01:00 AM.
        QTest::newRow("US a second past midnight")
            << us << QTime(0, 0, 1) << u"3/7/01 12:00:01 AM"_s;
        QTest::newRow("US a minute past midnight")
            << us << QTime(0, 1, 0) << u"3/7/01 12:01:00 AM"_s;
        QTest::newRow("US last second") << us << QTime(23, 59, 59) << u"3/7/01 11:59:59 PM"_s;
        const QLocale de(QLocale::German, QLocale::Germany);
        QTest::newRow("German evening") << de << QTime(21, 5, 2) << u"07.03.01 21:05:02"_s;
        QTest::newRow("German midnight") << de << QTime(0, 0, 0) << u"07.03.01"_s;
        // Its day period is "p. m." with a no-break space.
        QTest::newRow("Colombian evening")
            << QLocale(u"es_CO"_s) << QTime(21, 5, 2) << u"7/03/01 9:05:02 P. M."_s;
    }
    void dateAndTime()
    {
        QFETCH(QLocale, locale);
        QFETCH(QTime, time);
        QFETCH(QString, expected);
        // The locale is passed in, so these rows don't depend on the locale the test runs under.
        QCOMPARE(chat::logDateTime(QDateTime(kDay, time), locale), expected);
    }

    void everyLocaleGivesPlainBlanksAndNoZone()
    {
        const QDateTime when(kDay, QTime(21, 5, 2));
        // May be empty, and an empty string is contained in any text, so the check for it below is
        // skipped then.
        const QString zone = when.timeZoneAbbreviation();
        const QList<QLocale> all = QLocale::matchingLocales(
            QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
        // Guards the loop: with an empty list it would pass without having checked anything.
        QVERIFY(all.size() > 100);
        for (const QLocale &locale : all) {
            const QString text = chat::logDateTime(when, locale);
            // Names the locale and shows the text if a check fails. It is a variable because the
            // checks take a pointer into its bytes.
            const QByteArray what = (locale.name() + u": "_s + text).toUtf8();
            for (const QChar c : text) {
                // The no-break space, the narrow no-break space and the figure space, which locale
                // data may put between the time and the day period.
                QVERIFY2(c != QChar(0x00A0) && c != QChar(0x202F) && c != QChar(0x2007),
                         what.constData());
            }
            // A blank or comma at an end, or an empty pair of brackets as checked next, would be
            // what a removed zone field left behind.
            QVERIFY2(!text.startsWith(u' ') && !text.endsWith(u' ') && !text.endsWith(u','),
                     what.constData());
            QVERIFY2(!text.contains(u"()"_s) && !text.contains(u"[]"_s), what.constData());
            if (!zone.isEmpty())
                QVERIFY2(!text.contains(zone), what.constData());
            // The date comes first, then one blank and the time.
            QVERIFY2(text.size() > locale.toString(kDay, QLocale::ShortFormat).size() + 1,
                     what.constData());
        }
    }

    void lineTexts_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        // Quotes and commas go into the line as typed, without escaping.
        QTest::newRow("sent") << chat::chatSentLine(u"alice"_s, u"hi, \"bob\""_s)
                              << u"alice>hi, \"bob\""_s;
        QTest::newRow("received, nothing trimmed")
            << chat::chatReceivedLine(u"bob"_s, u" two  blanks "_s) << u"bob> two  blanks "_s;
        // An empty message still gives a line with the sender's name.
        QTest::newRow("received, empty")
            << chat::chatReceivedLine(u"bob"_s, QString()) << u"bob>"_s;
        // `cat GRWLOG.TXT` must not hand a peer's controls to the terminal.
        QTest::newRow("received, controls shown")
            << chat::chatReceivedLine(u"bob"_s, u"\x1b]0;owned\x07\x7f"_s)
            << u"bob>\\x1b]0;owned\\x07\\x7f"_s;
        QTest::newRow("sent, separators and an override shown")
            << chat::chatSentLine(u"alice"_s, u"a\u2028b\u2029c\u202E"_s)
            << u"alice>a\\u2028b\\u2029c\\u202E"_s;
        // The session lines take no locale and use the system's. Building the expected text from
        // the same locale lets these rows hold on any machine.
        const QLocale system = QLocale::system();
        const QDateTime midnight(kDay, QTime(0, 0));
        QTest::newRow("start at midnight")
            << chat::sessionStartLine(u"bob"_s, midnight)
            << u"Session Started With bob At: "_s + chat::logDateTime(midnight, system);
        QTest::newRow("end at midnight")
            << chat::sessionEndLine(midnight)
            << u"Session Ended At: "_s + chat::logDateTime(midnight, system);
    }
    // The lines were already built in the data function, so a row here just compares two strings.
    void lineTexts()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(line, expected);
    }

    // A process of its own under the locale given: LC_ALL decides the system locale.
    void sessionLinesUnderALocale_data()
    {
        QTest::addColumn<QString>("lcAll");
        QTest::addColumn<QString>("nick");
        QTest::addColumn<QString>("when");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("US morning")
            << u"en_US.UTF-8"_s << u"bob"_s << u"2001-03-07T09:05:02"_s
            << QByteArray("Session Started With bob At: 3/7/01 9:05:02 AM\r\n"
                          "Session Ended At: 3/7/01 9:05:02 AM\r\n");
        QTest::newRow("US midnight")
            << u"en_US.UTF-8"_s << u"bob"_s << u"2001-03-07T00:00:00"_s
            << QByteArray("Session Started With bob At: 3/7/01\r\nSession Ended At: 3/7/01\r\n");
        // UTF-8 in the file even when the locale's codeset is Latin-1.
        QTest::newRow("German, Latin-1 codeset")
            << u"de_DE.ISO-8859-1"_s << u"J\u00fcrgen"_s << u"2001-03-07T21:05:02"_s
            << QByteArray("Session Started With J\xc3\xbcrgen At: 07.03.01 21:05:02\r\n"
                          "Session Ended At: 07.03.01 21:05:02\r\n");
    }
    void sessionLinesUnderALocale()
    {
        QFETCH(QString, lcAll);
        QFETCH(QString, nick);
        QFETCH(QString, when);
        QFETCH(QByteArray, expected);
        QProcess helper;
        // Starts from the current environment so that the helper keeps whatever else it needs to
        // run; just the two locale variables are replaced.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"LC_ALL"_s, lcAll);
        env.insert(u"LANG"_s, lcAll);
        helper.setProcessEnvironment(env);
        helper.start(helperPath(), {path(), u"session"_s,
                                    QString::fromLatin1(nick.toUtf8().toPercentEncoding()), when});
        QVERIFY(helper.waitForFinished(60000));
        QCOMPARE(helper.exitCode(), 0);
        // A session without chat: exactly one start line and one end line.
        QCOMPARE(contents(path()), expected);
    }

    void sessionLinesReadTheClockEachTime()
    {
        int reads = 0;
        // Two times for two lines: a third read of the clock would make at() throw, so it can't go
        // unnoticed.
        const std::vector<QDateTime> times = {QDateTime(kDay, QTime(9, 5, 2)),
                                              QDateTime(kDay, QTime(10, 0, 0))};
        // The clock refers to reads and times by reference, so both are declared before the log
        // and outlive it.
        const chat::SessionLog log(path(), [&] { return times.at(size_t(reads++)); });
        log.appendSessionStart(u"bob"_s);
        QCOMPARE(reads, 1);
        log.appendSessionEnd();
        QCOMPARE(reads, 2);
        QCOMPARE(contents(path()), (chat::sessionStartLine(u"bob"_s, times[0]) + u"\r\n"_s +
                                    chat::sessionEndLine(times[1]) + u"\r\n"_s)
                                       .toUtf8());
    }

    void appendsWholeLines_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("commas and quotes")
            << QStringList{u"bob>a, b, \"c\", \"\""_s} << QByteArray("bob>a, b, \"c\", \"\"\r\n");
        QTest::newRow("UTF-8") << QStringList{u"J\u00fcrgen>\u20ac \u2713"_s}
                               << QByteArray("J\xc3\xbcrgen>\xe2\x82\xac \xe2\x9c\x93\r\n");
        // Even an empty string is a line of its own and adds CR LF.
        QTest::newRow("an empty line") << QStringList{QString()} << QByteArray("\r\n");
        QTest::newRow("in order") << QStringList{u"one"_s, u"two"_s, u"three"_s}
                                  << QByteArray("one\r\ntwo\r\nthree\r\n");
    }
    void appendsWholeLines()
    {
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, expected);
        // The log starts out missing, so the first append has to create it.
        QVERIFY(!QFile::exists(path()));
        const chat::SessionLog log(path());
        for (const QString &line : lines)
            log.AppendLogLine(line);
        QCOMPARE(contents(path()), expected);
        // The log object is still alive here, so zero means that it holds no descriptor between
        // lines.
        QCOMPARE(openDescriptorsOn(path()), 0);
    }

    void secondRunAppends()
    {
        // Each temporary object stands for one run of the program; the second must add to the
        // file, not truncate it.
        chat::SessionLog(path()).AppendLogLine(u"first run"_s);
        chat::SessionLog(path()).AppendLogLine(u"second run"_s);
        QCOMPARE(contents(path()), QByteArray("first run\r\nsecond run\r\n"));
    }

    // The log holds the chats: a new one is ours alone under the usual umask; one that exists
    // keeps the mode it has (the launcher decides about the folder and its files).
    void newLogIsPrivateOldKeepsItsMode_data()
    {
        QTest::addColumn<int>("existing"); // -1: no file yet
        QTest::addColumn<int>("expected");
        QTest::newRow("new") << -1 << 0600;
        QTest::newRow("existing 0644") << 0644 << 0644;
        QTest::newRow("existing 0640") << 0640 << 0640;
    }
    void newLogIsPrivateOldKeepsItsMode()
    {
        QFETCH(int, existing);
        QFETCH(int, expected);
        const QByteArray name = QFile::encodeName(path());
        if (existing >= 0) {
            writeFile(path(), "old\r\n");
            // chmod() isn't subject to the umask, so the file has exactly the mode of the row
            // before the append.
            QVERIFY(::chmod(name.constData(), mode_t(existing)) == 0);
        }
        // With umask 022 a file created with 0666 would come out as 0644, so 0600 has to come from
        // the log itself. The umask belongs to the whole process and is put back before any check
        // can return early.
        const mode_t mask = ::umask(022);
        chat::SessionLog(path()).AppendLogLine(u"secret chat"_s);
        ::umask(mask);
        struct stat st;
        QVERIFY(::stat(name.constData(), &st) == 0);
        // st_mode also holds the file type; the mask leaves the permission bits with setuid,
        // setgid and sticky.
        QCOMPARE(st.st_mode & 07777, mode_t(expected));
        QVERIFY(contents(path()).endsWith("secret chat\r\n"));
    }

    void theWorkingFolderHoldsTheLog()
    {
        // The working folder belongs to the whole process. It is restored before the comparisons,
        // so that a failing one doesn't leave later tests in a folder that cleanup() removes.
        const QString old = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        const chat::SessionLog log;
        log.AppendLogLine(u"here"_s);
        QVERIFY(QDir::setCurrent(old));
        // The path stays relative; the working folder alone decides where the file lies.
        QCOMPARE(log.path(), u"GRWLOG.TXT"_s);
        QCOMPARE(contents(path()), QByteArray("here\r\n"));
    }

    void unwritableLogLosesTheLineSilently_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder in its place") << u"folder"_s;
        QTest::newRow("in a missing folder") << u"missing"_s;
        QTest::newRow("a read-only file") << u"read-only"_s;
        QTest::newRow("in a read-only folder") << u"read-only folder"_s;
    }
    void unwritableLogLosesTheLineSilently()
    {
        QFETCH(QString, kind);
        QString target = path();
        QByteArray before;
        if (kind == u"folder"_s) {
            QVERIFY(QDir().mkdir(target));
        } else if (kind == u"missing"_s) {
            // The parent folder isn't made for the log: the check at the end finds that the target
            // still doesn't exist.
            target = path(u"nowhere/GRWLOG.TXT"_s);
        } else if (testsupport::isRoot()) {
            // Root writes to a read-only file and into a read-only folder: the case runs as
            // an ordinary user instead.
            const QString failure = testsupport::runCaseAsOrdinaryUser();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            return;
        } else if (kind == u"read-only"_s) {
            before = "kept\r\n";
            writeFile(target, before);
            QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner));
        } else {
            // The folder can still be listed and entered, but no new file can be created in it.
            QVERIFY(QFile::setPermissions(m_dir->path(),
                                          QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        // From here on any warning fails the test, because silence is part of what is promised.
        QTest::failOnWarning(QRegularExpression(u".*"_s));
        const chat::SessionLog log(target);
        log.AppendLogLine(u"lost"_s);
        log.appendSessionEnd();
        // The caller goes on: the next line to a log that can be written is there.
        QTemporaryDir other;
        const chat::SessionLog good(other.filePath(u"GRWLOG.TXT"_s));
        good.AppendLogLine(u"next"_s);
        QCOMPARE(contents(other.filePath(u"GRWLOG.TXT"_s)), QByteArray("next\r\n"));
        // An existing file must be unchanged, and a missing one must not have appeared. For the
        // folder case the target exists by design, so neither check fits.
        if (kind == u"read-only"_s)
            QCOMPARE(contents(target), before);
        else if (kind != u"folder"_s)
            QVERIFY(!QFile::exists(target));
    }

    void writesWholeOrNotAtAll_data()
    {
        // One step for each call in turn. Once the steps are used up, calls write for real, so an
        // empty list means a plain write.
        QTest::addColumn<std::vector<Step>>("steps");
        QTest::addColumn<bool>("written");
        QTest::addColumn<int>("calls");
        using S = Step;
        QTest::newRow("one write") << std::vector<Step>{} << true << 1;
        QTest::newRow("interrupted, then whole") << std::vector<Step>{{S::Interrupt}} << true << 2;
        QTest::newRow("interrupted twice")
            << std::vector<Step>{{S::Interrupt}, {S::Interrupt}} << true << 3;
        QTest::newRow("short, then the rest") << std::vector<Step>{{S::Short, 3}} << true << 2;
        // The line has 20 bytes. The first call writes 3, the second none, the third 4, and the
        // fourth, past the end of the script, the remaining 13.
        QTest::newRow("short, interrupted, the rest")
            << std::vector<Step>{{S::Short, 3}, {S::Interrupt}, {S::Short, 4}} << true << 4;
        // Unlike an interruption, a real error isn't tried again, hence one call.
        QTest::newRow("refused") << std::vector<Step>{{S::Fail, ENOSPC}} << false << 1;
        // Here "bob" is already in the file when the error comes, and has to be taken off again.
        QTest::newRow("short, then the disk is full")
            << std::vector<Step>{{S::Short, 3}, {S::Fail, ENOSPC}} << false << 2;
        // A write that returns 0 counts as a failure; going on after it could loop forever.
        QTest::newRow("short, then nothing more")
            << std::vector<Step>{{S::Short, 5}, {S::Nothing}} << false << 2;
    }
    void writesWholeOrNotAtAll()
    {
        QFETCH(std::vector<Step>, steps);
        QFETCH(bool, written);
        QFETCH(int, calls);
        const QByteArray old = "old line\r\n";
        const QByteArray line = "bob>a line of chat\r\n";
        writeFile(path(), old);
        // Append mode makes the kernel place each write at the end of the file, also when another
        // writer has moved that end.
        const int fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_APPEND);
        QVERIFY(fd >= 0);
        int made = 0;
        const chat::WriteFunction scripted = [&](int to, const void *data, size_t size) -> ssize_t {
            // A default Step is Whole, which lets the remaining calls through.
            const Step step = size_t(made) < steps.size() ? steps[size_t(made)] : Step{};
            ++made;
            switch (step.kind) {
            case Step::Whole:
                return ::write(to, data, size);
            case Step::Short:
                return ::write(to, data, std::min(size, size_t(step.value)));
            case Step::Interrupt:
                errno = EINTR;
                return -1;
            case Step::Fail:
                errno = step.value;
                return -1;
            case Step::Nothing:
                return 0;
            }
            return -1;
        };
        QCOMPARE(chat::appendWhole(fd, line, scripted), written);
        ::close(fd);
        // Catches a retry too many as well as one that was left out, which the file's contents
        // alone might not show.
        QCOMPARE(made, calls);
        // After a failure the old bytes must be there exactly, with no fragment behind them.
        QCOMPARE(contents(path()), written ? old + line : old);
    }

    void fragmentStaysWhenAnotherLineFollowsIt()
    {
        // Cutting the fragment off would take the other line with it.
        writeFile(path(), "old\r\n");
        const int fd = ::open(QFile::encodeName(path()).constData(), O_WRONLY | O_APPEND);
        QVERIFY(fd >= 0);
        int made = 0;
        // The first call writes "min" for real. The second lets another log append its line before
        // it fails, so the fragment is no longer at the end of the file.
        const chat::WriteFunction scripted = [&](int to, const void *data, size_t) -> ssize_t {
            if (made++ == 0)
                return ::write(to, data, 3);
            chat::SessionLog(path()).AppendLogLine(u"other"_s);
            // Set after the nested append, whose own system calls may change errno.
            errno = ENOSPC;
            return -1;
        };
        // The result is still false: the line isn't whole, even though its first bytes stay.
        QVERIFY(!chat::appendWhole(fd, QByteArrayView("mine\r\n"), scripted));
        ::close(fd);
        QCOMPARE(contents(path()), QByteArray("old\r\nminother\r\n"));
    }

    // A real short write: the kernel stops at the file size limit.
    void fileSizeLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("written");
        QTest::newRow("the line crosses the limit") << 110 << false;
        QTest::newRow("the line ends at the limit") << 130 << true;
        QTest::newRow("the file is at the limit") << 100 << false;
    }
    void fileSizeLimit()
    {
        QFETCH(int, limit);
        QFETCH(bool, written);
        // 98 bytes and CR LF make the 100 that the limits are chosen around.
        const QByteArray old = QByteArray(98, 'x') + "\r\n";
        const QByteArray line = QByteArray(28, 'y'); // 30 bytes with its CR LF
        writeFile(path(), old);
        QProcess helper;
        helper.start(helperPath(),
                     {path(), u"limit"_s, QString::number(limit), QString::fromLatin1(line)});
        QVERIFY(helper.waitForFinished(60000));
        // Writing at the limit raises SIGXFSZ, which kills a process by default. The exit code
        // means something only after a normal exit, so this is checked first.
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(contents(path()), written ? old + line + "\r\n" : old);
    }

    void twoProcessesNeitherLoseNorInterleave()
    {
        // The number is also spelled out in the pattern below; the two have to change together.
        constexpr int kLines = 10000;
        QProcess a;
        QProcess b;
        a.start(helperPath(), {path(), u"lines"_s, u"A"_s, QString::number(kLines)});
        // Started before the first is waited for, so that the two write at the same time.
        b.start(helperPath(), {path(), u"lines"_s, u"B"_s, QString::number(kLines)});
        QVERIFY(a.waitForFinished(120000));
        QVERIFY(b.waitForFinished(120000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);

        const QByteArray all = contents(path());
        QVERIFY(all.endsWith("\r\n"));
        // Just the last LF is cut off, or split() would add an empty entry. The CR stays at the
        // end of each line, where the pattern asks for it.
        const QList<QByteArray> lines = all.first(all.size() - 1).split('\n');
        QCOMPARE(lines.size(), 2 * kLines);
        // Anchored at both ends, so a line that is torn or mixed with another doesn't match.
        const QRegularExpression form(
            u"^([AB])>line (\\d+) of 10000, with a comma and \"quotes\"\r$"_s);
        // The number expected next from A and from B, counted from 1. The two may alternate in any
        // way, but each has to count up without a gap or a repeat.
        int next[2] = {1, 1};
        for (const QByteArray &line : lines) {
            const QRegularExpressionMatch m = form.match(QString::fromUtf8(line));
            QVERIFY2(m.hasMatch(), line.constData());
            const int who = m.captured(1) == u"A"_s ? 0 : 1;
            // Each process's lines come in its own order, none missing.
            QCOMPARE(m.captured(2).toInt(), next[who]);
            ++next[who];
        }
        // Each counter ends one past the last line, so both processes got all of their lines in.
        QCOMPARE(next[0], kLines + 1);
        QCOMPARE(next[1], kLines + 1);
    }
};

// The class with Q_OBJECT is defined in this .cpp, so its moc output is included at the end, after
// the class.
GRIDWICK_TEST_GUILESS_MAIN(TestSessionLog)
#include "tst_session_log.moc"
