// The STS policy file: its format as read and written, what a server's offer means, the
// store's updates on disk, and the files and folders it refuses to believe.

#include "companion/auth/sts_store.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A uid nobody on a test machine logs in as: the other local user.
constexpr uid_t kOtherUid = 65534;
// A well-formed line whose expiry lies far beyond the time of 1000 that the refusal test passes
// in. A lookup that finds nothing therefore cannot be put down to expiry or bad syntax.
const QByteArray kPlanted = "127.0.0.1 1 9999999999\n";

// Uses lstat, so a symbolic link is described itself and not its target. The before and after
// comparisons rely on this to notice a link that was swapped for a real file.
struct stat statOf(const QString &path)
{
    struct stat st
    {
    };
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// True only when every byte was accepted. The QFile closes as it goes out of scope, so the
// contents are flushed before a caller goes on to chmod or chown the path.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Gives a marker text when the open fails, so that an unreadable file cannot pass for an empty one
// in a comparison.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

// QtTest runs each slot, pairing a test with its _data slot for the rows. The class holds no
// fields: tests that touch the disk build their own QTemporaryDir, and the current time is handed
// to the store as a plain number, so results depend neither on the clock nor on the order of the
// slots.
class TstStsStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsed_data();
    void parsed();
    void formatReadsBack();
    void offer_data();
    void offer();
    void recordLookupRemove();
    void recordKeepsOtherHostsAndBound();
    void unwritableFolderReported();
    void defaultPath_data();
    void defaultPath();
    void untrustedRefused_data();
    void untrustedRefused();
    void openFolderTightened_data();
    void openFolderTightened();
    void newFoldersPrivate();
};

// The expiry times in these rows are judged against the time of 1000 that parsed() passes.
void TstStsStore::parsed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected"); // "host port expires"
    QTest::newRow("one policy") << QByteArray("# comment\nirc.example.net 6697 2000\n")
                                << QStringList{QStringLiteral("irc.example.net 6697 2000")};
    QTest::newRow("no final line end")
        << QByteArray("a.net 6697 2000") << QStringList{QStringLiteral("a.net 6697 2000")};
    // The bound is exclusive: at time 1000 an expiry of 1000 is already over, while 1001 still
    // holds.
    QTest::newRow("expired dropped") << QByteArray("a.net 6697 1000\nb.net 7000 1001\n")
                                     << QStringList{QStringLiteral("b.net 7000 1001")};
    // Position in the file decides, not the expiry: the second line wins although 4000 ends sooner
    // than 5000.
    QTest::newRow("last line of a host wins") << QByteArray("a.net 6697 5000\na.net 7000 4000\n")
                                              << QStringList{QStringLiteral("a.net 7000 4000")};
    // An expired line still overrides the earlier one. If expired lines were simply skipped, the
    // policy for port 6697 would come back to life.
    QTest::newRow("later expired line removes the host")
        << QByteArray("a.net 6697 5000\na.net 7000 10\n") << QStringList{};
    // The bad lines are, in order: a missing field, port 0, a port above 65535, a port that is no
    // number, a negative expiry, a host with a capital, a doubled space and an extra field. The
    // good line comes last, to show that a bad one does not end the reading.
    QTest::newRow("malformed lines skipped")
        << QByteArray("a.net 6697\nb.net 0 2000\nc.net 65536 2000\nd.net x 2000\n"
                      "e.net 6697 -5\nF.net 6697 2000\ng.net  6697 2000\nh.net 6697 2000 x\n"
                      "i.net 6697 2000\n")
        << QStringList{QStringLiteral("i.net 6697 2000")};
    QTest::newRow("empty") << QByteArray() << QStringList{};
}

void TstStsStore::parsed()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);
    QStringList got;
    // Each policy is flattened to one string, so the comparison covers host, port, expiry and the
    // order of the list at once.
    for (const sts::Policy &p : sts::parse(text, 1000))
        got << QStringLiteral("%1 %2 %3").arg(p.host).arg(p.port).arg(p.expires);
    QCOMPARE(got, expected);
}

void TstStsStore::formatReadsBack()
{
    // The second host contains colons itself, which works because fields are split at spaces.
    const QList<sts::Policy> policies = {{QStringLiteral("irc.example.net"), 6697, 1800000000},
                                         {QStringLiteral("::1"), 7000, 1800000001}};
    const QByteArray text = sts::format(policies);
    QVERIFY(text.startsWith('#'));
    QVERIFY(text.endsWith('\n'));
    // The leading line end pins the first policy to the start of a line, and the single string
    // pins the order and the absence of anything between the two.
    QVERIFY(text.contains("\nirc.example.net 6697 1800000000\n::1 7000 1800000001\n"));
    // Read at time 0, so no policy is dropped as expired and the whole list must come back equal.
    QCOMPARE(sts::parse(text, 0), policies);
}

void TstStsStore::offer_data()
{
    QTest::addColumn<QString>("value");
    // -1 can stand for an absent value because neither a valid port nor an accepted duration is
    // ever negative.
    QTest::addColumn<int>("port");        // -1: none
    QTest::addColumn<qint64>("duration"); // -1: none
    QTest::newRow("both") << QStringLiteral("port=6697,duration=300") << 6697 << qint64(300);
    // A duration of 0 is a real value and must stay distinct from none: passed to record(), it
    // removes the policy. The row also shows that the keys may come in either order.
    QTest::newRow("duration first") << QStringLiteral("duration=0,port=7000") << 7000 << qint64(0);
    QTest::newRow("unknown keys ignored")
        << QStringLiteral("preload,duration=86400,x=y") << -1 << qint64(86400);
    // A port out of range is discarded, not clamped, unlike a duration that is too large.
    QTest::newRow("port out of range") << QStringLiteral("port=65536") << -1 << qint64(-1);
    QTest::newRow("port zero") << QStringLiteral("port=0") << -1 << qint64(-1);
    QTest::newRow("negative duration") << QStringLiteral("duration=-1") << -1 << qint64(-1);
    QTest::newRow("duration not a number") << QStringLiteral("duration=1d") << -1 << qint64(-1);
    // The twenty digits overflow a 64-bit integer, yet the offer is kept and capped at 100 * 366 *
    // 24 * 3600 = 3162240000 seconds. That product exceeds 32 bits, so the qint64 has to come
    // first in the multiplication.
    QTest::newRow("huge duration held at a century")
        << QStringLiteral("duration=99999999999999999999") << -1 << qint64(100) * 366 * 24 * 3600;
    QTest::newRow("empty") << QString() << -1 << qint64(-1);
}

void TstStsStore::offer()
{
    QFETCH(QString, value);
    QFETCH(int, port);
    QFETCH(qint64, duration);
    const sts::Offer o = sts::parseOffer(value);
    QCOMPARE(o.port ? int(*o.port) : -1, port);
    QCOMPARE(o.duration ? *o.duration : -1, duration);
}

void TstStsStore::recordLookupRemove()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const sts::Store store(dir.filePath(QStringLiteral("state/gridwick/sts")));
    QString error;
    // Neither the file nor its folders exist yet. That is the normal first run: no policy, and no
    // error either.
    QVERIFY(!store.lookup(QStringLiteral("irc.example.net"), 1000, &error));
    QVERIFY(error.isEmpty());

    // Recorded and looked up in different letter case: host names match regardless of case, while
    // parse() accepts only lower case in the file.
    QVERIFY2(store.record(QStringLiteral("IRC.Example.net"), 6697, 300, 1000, &error),
             qPrintable(error));
    const std::optional<sts::Policy> p =
        store.lookup(QStringLiteral("irc.example.NET"), 1000, &error);
    QVERIFY(p);
    QCOMPARE(p->port, quint16(6697));
    // The expiry is the time of recording plus the duration: 1000 + 300.
    QCOMPARE(p->expires, qint64(1300));
    // Held until it expires, and no longer.
    QVERIFY(store.lookup(QStringLiteral("irc.example.net"), 1299, &error));
    QVERIFY(!store.lookup(QStringLiteral("irc.example.net"), 1300, &error));

    // Each connection renews it.
    QVERIFY(store.record(QStringLiteral("irc.example.net"), 6697, 300, 2000, &error));
    // The new term counts from the latest record: 2000 + 300, not the old 1300 extended.
    QCOMPARE(store.lookup(QStringLiteral("irc.example.net"), 2000, &error)->expires, qint64(2300));

    // No temporary file is left beside it, and the file is the user's alone.
    QCOMPARE(
        QDir(dir.filePath(QStringLiteral("state/gridwick"))).entryList(QDir::Files | QDir::Hidden),
        QStringList{QStringLiteral("sts")});
    // Qt reports the owner's rights a second time as those of the current user, so mode 0600 shows
    // up as four flags.
    QCOMPARE(QFile::permissions(store.path()),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser);

    // Duration 0 withdraws the policy. This counts as a successful record, and the lookup after it
    // finds nothing without an error.
    QVERIFY(store.record(QStringLiteral("irc.example.net"), 6697, 0, 2100, &error));
    QVERIFY(!store.lookup(QStringLiteral("irc.example.net"), 2100, &error));
    QVERIFY(error.isEmpty());
}

void TstStsStore::recordKeepsOtherHostsAndBound()
{
    QTemporaryDir dir;
    const sts::Store store(dir.filePath(QStringLiteral("sts")));
    QString error;
    // Host number i expires at 1000 + i, so h0 ends first. With ten records more than the bound,
    // h0 to h9 are pushed out and h10 becomes the earliest one left.
    for (int i = 0; i < sts::kMaxPolicies + 10; ++i)
        QVERIFY(store.record(QStringLiteral("h%1.net").arg(i), 6697, 1000 + i, 0, &error));
    QFile f(store.path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<sts::Policy> all = sts::parse(f.readAll(), 0);
    QCOMPARE(all.size(), sts::kMaxPolicies);
    // Those that last longest stay.
    QVERIFY(store.lookup(QStringLiteral("h%1.net").arg(sts::kMaxPolicies + 9), 0, &error));
    QVERIFY(!store.lookup(QStringLiteral("h0.net"), 0, &error));
    QVERIFY(store.lookup(QStringLiteral("h10.net"), 0, &error));

    // The policy just received stays, however soon it ends: the one that expires first of the
    // others makes room.
    QVERIFY(store.record(QStringLiteral("short.net"), 6697, 5, 0, &error));
    // short.net expires at 5, before all the others, so plain sorting by expiry would have dropped
    // it at once. Instead h10, ending at 1010, gives way and h11 stays.
    QVERIFY(store.lookup(QStringLiteral("short.net"), 0, &error));
    QVERIFY(!store.lookup(QStringLiteral("h10.net"), 0, &error));
    QVERIFY(store.lookup(QStringLiteral("h11.net"), 0, &error));
    QCOMPARE(sts::parse(readFile(store.path()), 0).size(), sts::kMaxPolicies);
}

void TstStsStore::unwritableFolderReported()
{
    // A plain file in the middle of the path makes creating the folder fail for root too, whom
    // permission bits would not stop.
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("file"));
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // A folder that cannot be made, since a file holds its name.
    const sts::Store store(blocker + QStringLiteral("/gridwick/sts"));
    QString error;
    QVERIFY(!store.record(QStringLiteral("a.net"), 6697, 10, 0, &error));
    QVERIFY(!error.isEmpty());
}

void TstStsStore::defaultPath_data()
{
    QTest::addColumn<QString>("xdg"); // "-" for unset
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::newRow("XDG_STATE_HOME")
        << QStringLiteral("/s") << QStringLiteral("/h") << QStringLiteral("/s/gridwick/sts");
    QTest::newRow("unset") << QStringLiteral("-") << QStringLiteral("/h")
                           << QStringLiteral("/h/.local/state/gridwick/sts");
    // A relative value counts as unset, so the location cannot depend on the directory the program
    // was started in.
    QTest::newRow("relative ignored") << QStringLiteral("rel") << QStringLiteral("/h")
                                      << QStringLiteral("/h/.local/state/gridwick/sts");
    QTest::newRow("nothing known") << QStringLiteral("-") << QStringLiteral("-") << QString();
}

void TstStsStore::defaultPath()
{
    QFETCH(QString, xdg);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    // Turns the marker of the table into an empty optional, which is how defaultPath() is told
    // that a variable is not set.
    auto value = [](const QString &v) {
        return v == QLatin1String("-") ? std::nullopt : std::optional<QString>(v);
    };
    QCOMPARE(sts::defaultPath(value(xdg), value(home)), expected);
}

// A file someone else could have written, or that is not a plain file of ours, is neither
// read nor replaced: the planted policy would send us to port 1 for ever.
void TstStsStore::untrustedRefused_data()
{
    // The name picks the branch in untrustedRefused() that builds the situation; a new row needs a
    // matching branch there.
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("why");    // in the error
    QTest::addColumn<bool>("needsRoot"); // to give a file to another uid
    QTest::newRow("folder a symlink to a good folder")
        << QStringLiteral("folder-symlink") << QStringLiteral("symbolic link") << false;
    QTest::newRow("folder group-writable")
        << QStringLiteral("folder-0770") << QStringLiteral("may write in") << false;
    // Only others may write here and the group has no rights at all, so a check of the group bit
    // alone would miss it.
    QTest::newRow("folder other-writable")
        << QStringLiteral("folder-0703") << QStringLiteral("may write in") << false;
    QTest::newRow("folder of another user")
        << QStringLiteral("folder-other-uid") << QStringLiteral("belongs to another user") << true;
    // The target would be accepted on its own, which leaves the link as the only ground for
    // refusal.
    QTest::newRow("file a symlink to a good file")
        << QStringLiteral("file-symlink") << QStringLiteral("symbolic link") << false;
    QTest::newRow("file a FIFO") << QStringLiteral("file-fifo")
                                 << QStringLiteral("not a regular file") << false;
    QTest::newRow("file a folder")
        << QStringLiteral("file-folder") << QStringLiteral("not a regular file") << false;
    QTest::newRow("file group-writable")
        << QStringLiteral("file-0660") << QStringLiteral("may write to") << false;
    QTest::newRow("file other-writable")
        << QStringLiteral("file-0602") << QStringLiteral("may write to") << false;
    QTest::newRow("file of another user")
        << QStringLiteral("file-other-uid") << QStringLiteral("belongs to another user") << true;
}

void TstStsStore::untrustedRefused()
{
    QFETCH(QString, plant);
    QFETCH(QString, why);
    QFETCH(bool, needsRoot);
    if (needsRoot && !testsupport::isRoot())
        QSKIP("only root can give a file to another uid (CI runs as root)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("gridwick"));
    const QString file = folder + QStringLiteral("/sts");
    // A folder and file with acceptable modes, as target for the link rows. It is read again at
    // the end to prove that nothing was written through a link.
    const QString good = dir.filePath(QStringLiteral("good"));
    QVERIFY(QDir().mkdir(good));
    QVERIFY(::chmod(QFile::encodeName(good).constData(), 0700) == 0);
    QVERIFY(writeFile(good + QStringLiteral("/sts"), kPlanted));
    QVERIFY(::chmod(QFile::encodeName(good + QStringLiteral("/sts")).constData(), 0600) == 0);

    if (plant == QLatin1String("folder-symlink")) {
        QVERIFY(QFile::link(good, folder));
    } else {
        QVERIFY(QDir().mkdir(folder));
        // Set explicitly because mkdir is subject to the umask. Everything starts out acceptable,
        // so the one flaw added later is what the error must name.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        if (plant == QLatin1String("file-symlink")) {
            QVERIFY(QFile::link(good + QStringLiteral("/sts"), file));
        } else if (plant == QLatin1String("file-fifo")) {
            QVERIFY(::mkfifo(QFile::encodeName(file).constData(), 0600) == 0);
        } else if (plant == QLatin1String("file-folder")) {
            QVERIFY(QDir().mkdir(file));
        } else {
            QVERIFY(writeFile(file, kPlanted));
            QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
        }
        const QByteArray f = QFile::encodeName(folder);
        const QByteArray p = QFile::encodeName(file);
        // The flaw goes in last, on top of the 0700 folder and 0600 file. The link, FIFO and
        // folder rows match none of these branches, as theirs is already in place.
        if (plant == QLatin1String("folder-0770"))
            QVERIFY(::chmod(f.constData(), 0770) == 0);
        else if (plant == QLatin1String("folder-0703"))
            QVERIFY(::chmod(f.constData(), 0703) == 0);
        else if (plant == QLatin1String("folder-other-uid"))
            QVERIFY(::chown(f.constData(), kOtherUid, kOtherUid) == 0);
        else if (plant == QLatin1String("file-0660"))
            QVERIFY(::chmod(p.constData(), 0660) == 0);
        else if (plant == QLatin1String("file-0602"))
            QVERIFY(::chmod(p.constData(), 0602) == 0);
        else if (plant == QLatin1String("file-other-uid"))
            QVERIFY(::chown(p.constData(), kOtherUid, kOtherUid) == 0);
    }
    // Taken after the planting and before the store is used, so any difference later is the
    // store's doing.
    const struct stat folderBefore = statOf(folder);
    const struct stat before = statOf(file);
    // Hidden would reveal a leftover dot file, and System is needed for a FIFO to be listed at
    // all.
    const QStringList entriesBefore = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                             QDir::System | QDir::NoDotAndDotDot);

    // A FIFO would block an ordinary open() until a writer came: this returns at once.
    const sts::Store store(file);
    QString error;
    QString notice;
    QVERIFY(!store.lookup(QStringLiteral("127.0.0.1"), 1000, &error, &notice));
    QVERIFY2(error.contains(why), qPrintable(error));
    QVERIFY2(error.contains(QStringLiteral("refused")), qPrintable(error));
    // A notice reports a folder that was made private, as openFolderTightened() shows; a refused
    // one gets no such repair.
    QVERIFY(notice.isEmpty());

    // Cleared so that the text checked next can only come from record().
    error.clear();
    QVERIFY(!store.record(QStringLiteral("127.0.0.1"), 6697, 300, 1000, &error, &notice));
    QVERIFY2(error.contains(why), qPrintable(error));
    // Not replaced, not touched: the same file, the same bytes, nothing new beside it.
    const struct stat after = statOf(file);
    // Writing a new file and renaming it over the old one would change the inode even if the bytes
    // were equal.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(statOf(folder).st_mode, folderBefore.st_mode);
    // Reading a FIFO here would block the test, and a folder has no bytes to compare. For a linked
    // file the target is checked below.
    if (S_ISREG(before.st_mode))
        QCOMPARE(readFile(file), kPlanted);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                    QDir::NoDotAndDotDot),
             entriesBefore);
    QCOMPARE(readFile(good + QStringLiteral("/sts")), kPlanted);
}

// Earlier versions made the folder 0755: ours, so it is made private and then believed.
void TstStsStore::openFolderTightened_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0755") << 0755;
    QTest::newRow("0750") << 0750;
    QTest::newRow("0711") << 0711;
    // The control row: nothing to tighten, so no notice may appear.
    QTest::newRow("0700 stays") << 0700;
}

void TstStsStore::openFolderTightened()
{
    QFETCH(int, mode);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("gridwick"));
    QVERIFY(QDir().mkdir(folder));
    const QString file = folder + QStringLiteral("/sts");
    QVERIFY(writeFile(file, "a.net 6697 2000\n"));
    // Others may read this file but not write to it, so it is believed, in contrast to the 0660
    // and 0602 rows above.
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(mode)) == 0);

    QString error;
    QString notice;
    const std::optional<sts::Policy> p =
        sts::Store(file).lookup(QStringLiteral("a.net"), 1000, &error, &notice);
    QVERIFY2(p, qPrintable(error));
    QCOMPARE(p->port, quint16(6697));
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    QCOMPARE(statOf(folder).st_mode & 07777, mode_t(0700));
    if (mode == 0700) {
        QCOMPARE(notice, QString());
    } else {
        // Formats the mode in base 8 with a leading zero, so the row 0755 looks for the text 0755
        // and not for decimal 493.
        QVERIFY2(notice.contains(QStringLiteral("0%1").arg(mode, 0, 8)), qPrintable(notice));
        QVERIFY2(notice.contains(QStringLiteral("0700")), qPrintable(notice));
    }
    // Said once: it is private now.
    notice.clear();
    // A fresh Store object, so the silence comes from the mode now on disk and not from something
    // the first one remembered.
    QVERIFY(sts::Store(file).lookup(QStringLiteral("a.net"), 1000, &error, &notice));
    QCOMPARE(notice, QString());
}

void TstStsStore::newFoldersPrivate()
{
    QTemporaryDir dir;
    const QString state = dir.filePath(QStringLiteral("state"));
    const sts::Store store(state + QStringLiteral("/gridwick/sts"));
    QString error;
    QVERIFY(!store.lookup(QStringLiteral("a.net"), 1000, &error));
    QVERIFY(error.isEmpty());
    QVERIFY(!QFileInfo::exists(state)); // a look makes nothing
    // With umask 022 a plain mkdir would give 0755, so the 0700 below must be asked for by the
    // store. The old mask is restored before the result is checked, since a failing QVERIFY
    // returns at once and would leave it changed for later tests.
    const mode_t mask = ::umask(022);
    const bool recorded = store.record(QStringLiteral("a.net"), 6697, 300, 1000, &error);
    ::umask(mask);
    QVERIFY2(recorded, qPrintable(error));
    // Both missing levels are made private, not just the innermost folder.
    QCOMPARE(statOf(state).st_mode & 07777, mode_t(0700));
    QCOMPARE(statOf(state + QStringLiteral("/gridwick")).st_mode & 07777, mode_t(0700));
    QCOMPARE(statOf(store.path()).st_mode & 07777, mode_t(0600));
    QVERIFY(store.lookup(QStringLiteral("a.net"), 1000, &error));
}

// The class with Q_OBJECT is declared in this source file, so its moc output has to be included
// here as well.
GRIDWICK_TEST_GUILESS_MAIN(TstStsStore)
#include "tst_sts_store.moc"
