/*
 * Checks how seven settings become text, how text becomes settings again, and how a save replaces
 * the file on disk even when the saving process dies halfway. Before each test row init() makes a
 * fresh temporary folder, and the tests mostly work on the GRW.DAT path that it puts in m_path;
 * cleanup() then undoes process-wide changes and drops the folder. Simple cases call the settings
 * functions directly. Cases that need a process to end mid-save, or to run under another uid,
 * start a helper program and judge it by its exit code, its output and the files it leaves.
 */
#include "app/settings.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

// QTest stores data columns by meta-type, so both types must be declared before addColumn and
// QFETCH can carry them.
Q_DECLARE_METATYPE(Settings)
Q_DECLARE_METATYPE(std::optional<Settings>)

namespace {

// The setpriv arguments below spell the same number out as text, so a change here must be made
// there too.
constexpr uid_t kNobody = 65534;
// Six zones of 14 bytes (84), then the last number with a blank on each side (4) and CR LF (2)
// make 90 bytes.
const QByteArray kDefaultBytes =
    " 0             1             8             3             0             7             12 \r\n";

// The arguments follow the order of the values in the file, so a row can be read side by side with
// its expected text.
Settings make(qint16 a, qint16 b, qint16 c, qint16 d, qint16 e, qint16 f, qint16 g)
{
    Settings s;
    s.BoardOnly = a;
    s.AlwaysOnTop = b;
    s.BackColorIndex = c;
    s.ForeColorIndex = d;
    s.FontColorIndex = e;
    s.FontBackColorIndex = f;
    s.MarkColorIndex = g;
    return s;
}

// The "<missing>" marker keeps a file that cannot be opened apart from an empty one, and lets a
// test expect absence with a plain QCOMPARE.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A short write counts as failure. The file closes when f goes out of scope, so the next
    // reader finds the bytes there.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Everything in the folder but the settings file itself: temporary files left behind.
QStringList strays(const QString &folder)
{
    // Hidden is needed because the temporary names begin with a dot. Folders are not listed.
    // entryList sorts by name, so two results can be compared directly.
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    names.removeAll(QStringLiteral("GRW.DAT"));
    return names;
}

// Builds the helper's arguments for a save: path, the point to stop at, then seven decimal numbers
// in file order. The remove-stale call further down does not use this; it puts its command word
// before the path.
QStringList helperArgs(const QString &path, const QString &point, const Settings &s)
{
    QStringList args{path, point};
    for (const qint16 v : {s.BoardOnly, s.AlwaysOnTop, s.BackColorIndex, s.ForeColorIndex,
                           s.FontColorIndex, s.FontBackColorIndex, s.MarkColorIndex})
        args << QString::number(v);
    return args;
}

QString helperPath()
{
    return testsupport::binDir() + QStringLiteral("/tst_settings_helper");
}

// The order in which an in-process save reports its points.
std::vector<SavePoint> &reached()
{
    // The list outlives a single test, so a test that uses it must clear it first.
    static std::vector<SavePoint> points;
    return points;
}

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print the settings as their file text without the line end. QTest frees
// the result with delete[], so it has to come from qstrdup.
template <> char *toString(const Settings &s)
{
    return qstrdup(formatSettings(s).trimmed().constData());
}
} // namespace QTest

class TestSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QTest runs this before every data row, not just once per test function, so no row sees
    // another row's files.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(QStringLiteral("GRW.DAT"));
    }
    // Runs after failed and skipped rows as well, which makes it the place to undo what a test may
    // have left set.
    void cleanup()
    {
        // The hook is global to the process; left in place, it would also be called by the saves
        // of later tests.
        setSaveFaultHook(nullptr);
        // An unwritable folder would stop QTemporaryDir from cleaning up.
        QFile::setPermissions(m_dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner);
        m_dir.reset();
    }

    void defaultsAreExactly90Bytes()
    {
        const QByteArray bytes = formatSettings(Settings{});
        QCOMPARE(bytes, kDefaultBytes);
        QCOMPARE(bytes.size(), 90);
        // Zone k starts at 14 * k, and a number that is not negative has a blank where the minus
        // would stand. So the digit of the third value (k = 2) is at 28 + 1 = 29, and the two
        // digits of 12 are at 85 and 86.
        const std::map<int, char> marks{{1, '0'},  {15, '1'}, {29, '8'}, {43, '3'},  {57, '0'},
                                        {71, '7'}, {85, '1'}, {86, '2'}, {88, '\r'}, {89, '\n'}};
        for (int i = 0; i < bytes.size(); ++i) {
            const auto it = marks.find(i);
            // Offsets not in the map must be blanks, so a number that is shifted or has an extra
            // digit fails here.
            QCOMPARE(bytes.at(i), it == marks.end() ? ' ' : it->second);
        }
        QVERIFY(SaveSettings(Settings{}, m_path));
        QCOMPARE(readAll(m_path), kDefaultBytes);
    }

    void format_data()
    {
        QTest::addColumn<Settings>("settings");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("last field -1")
            << make(0, 1, 8, 3, 0, 7, -1)
            << QByteArray(" 0             1             8             3             0  "
                          "           7            -1 \r\n");
        // A minus takes the sign position, so -32768 fills offsets 0 to 5, while 32767 in the next
        // zone still starts at 15, after its sign blank.
        QTest::newRow("extremes")
            << make(-32768, 32767, 0, -1, 10, 100, 1000)
            << QByteArray("-32768         32767         0            -1             10 "
                          "           100           1000 \r\n");
        QTest::newRow("all negative")
            << make(-1, -2, -3, -4, -5, -6, -7)
            << QByteArray("-1            -2            -3            -4            -5  "
                          "          -6            -7 \r\n");
    }
    void format()
    {
        QFETCH(Settings, settings);
        QFETCH(QByteArray, bytes);
        // After the exact comparison, the loop looks at the byte before each zone, offsets 13, 27
        // and so on to 83. A blank there proves that no number runs into the next one; the
        // longest, -32768, takes 6 of the 14 bytes.
        QCOMPARE(formatSettings(settings), bytes);
        // Every field begins at its zone and reads back as written.
        for (int k = 1; k < 7; ++k)
            QVERIFY(bytes.at(14 * k - 1) == ' ');
        QCOMPARE(parseSettings(bytes), std::optional<Settings>(settings));
    }

    // A row that expects no value is a text that must be refused as a whole, not read in part.
    // Accepted rows give the settings that must come out.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::optional<Settings>>("expected");
        const std::optional<Settings> defaults = Settings{};
        const std::optional<Settings> none;
        QTest::newRow("as written") << kDefaultBytes << defaults;
        QTest::newRow("commas") << QByteArray("0,1,8,3,0,7,12") << defaults;
        QTest::newRow("one per line CR LF")
            << QByteArray("0\r\n1\r\n8\r\n3\r\n0\r\n7\r\n12\r\n") << defaults;
        QTest::newRow("one per line LF") << QByteArray("0\n1\n8\n3\n0\n7\n12") << defaults;
        QTest::newRow("blank lines and leading blanks")
            << QByteArray("\r\n\r\n   \r\n  0 1 8\r\n\r\n  3 0 7 12\r\n") << defaults;
        // Runs of separators count as one and create no empty or zero values: ", ,0 ,, 1," yields
        // just 0 and 1.
        QTest::newRow("mixed separators")
            << QByteArray(", ,0 ,, 1,\r\n8 3\t0,\t7 ,12,,") << defaults;
        // Reading stops after seven values, so an eighth is ignored rather than treated as an
        // error.
        QTest::newRow("eight values") << QByteArray("0 1 8 3 0 7 12 99") << defaults;
        QTest::newRow("anything after the seventh")
            << QByteArray("0 1 8 3 0 7 12\r\nnot read at all \xff\x00", 32) << defaults;
        QTest::newRow("leading zeros and -0") << QByteArray("-0 001 008 3 0 7 0012") << defaults;
        QTest::newRow("16-bit extremes") << QByteArray("-32768 32767 0 0 0 0 0")
                                         << std::optional(make(-32768, 32767, 0, 0, 0, 0, 0));
        QTest::newRow("negatives") << QByteArray("-1,-2,-3,-4,-5,-6,-7")
                                   << std::optional(make(-1, -2, -3, -4, -5, -6, -7));

        // Out-of-range numbers must be refused, not wrapped: cut to 16 bits, 40000 would quietly
        // become -25536. The next two rows sit one step beyond each end of the range.
        QTest::newRow("40000") << QByteArray("0 1 8 3 0 7 40000") << none;
        QTest::newRow("32768") << QByteArray("32768 1 8 3 0 7 12") << none;
        QTest::newRow("-32769") << QByteArray("0 1 -32769 3 0 7 12") << none;
        // 400 digits overflow any built-in integer type, so the range check cannot wait until the
        // whole number has been added up.
        QTest::newRow("a long run of digits")
            << (QByteArray("0 1 8 3 0 7 ") + QByteArray(400, '9')) << none;
        // From here to the decimal point, each row breaks the rule that a value is an optional
        // minus followed by digits up to the next separator. One bad value rejects the whole text,
        // even when it is the last one.
        QTest::newRow("letters") << QByteArray("0 1 eight 3 0 7 12") << none;
        QTest::newRow("letters glued to a number") << QByteArray("0 1 8 3 0 7 12abc") << none;
        QTest::newRow("plus sign") << QByteArray("0 +1 8 3 0 7 12") << none;
        QTest::newRow("lone minus") << QByteArray("0 - 8 3 0 7 12") << none;
        QTest::newRow("double minus") << QByteArray("0 --1 8 3 0 7 12") << none;
        QTest::newRow("minus inside") << QByteArray("0 1-2 8 3 0 7 12") << none;
        QTest::newRow("decimal point") << QByteArray("0 1 8.5 3 0 7 12") << none;
        // Fewer than seven values is a failure; the missing ones are not filled in from the
        // defaults.
        QTest::newRow("three numbers") << QByteArray("0 1 8\r\n") << none;
        QTest::newRow("six numbers") << QByteArray("0,1,8,3,0,7") << none;
        QTest::newRow("empty") << QByteArray() << none;
        QTest::newRow("blank lines only") << QByteArray("\r\n\r\n  ,\r\n") << none;
        // The explicit length carries the text past the NUL. Without it the array would end at "0
        // 1 8", and the row would merely repeat the case of too few numbers.
        QTest::newRow("NUL byte") << QByteArray("0 1 8\0 3 0 7 12", 16) << none;
    }
    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(std::optional<Settings>, expected);
        QCOMPARE(parseSettings(text), expected);

        // The file reader agrees with the text reader; a failed load keeps what was there.
        QVERIFY(writeFile(m_path, text));
        // No row expects seven fives, so a failed load that stored even some of its values would
        // show in the last comparison.
        const Settings before = make(5, 5, 5, 5, 5, 5, 5);
        Settings loaded = before;
        QCOMPARE(LoadSettings(loaded, m_path), expected.has_value());
        QCOMPARE(loaded, expected.value_or(before));
    }

    // The file is read in pieces: values anywhere, even across a piece's end, read the same.
    void loadReadsLongFiles_data()
    {
        QTest::addColumn<int>("padding");
        // Against a boundary at 4096 bytes, 4090 makes "-12345" end exactly there, 4094 splits it
        // after "-1", 4095 after the minus, and 4096 starts it in the next piece. 8190 splits it
        // at the second boundary, and 100000 puts many blank pieces first.
        for (const int padding : {4090, 4094, 4095, 4096, 8190, 100000})
            QTest::addRow("%d blanks first", padding) << padding;
    }
    void loadReadsLongFiles()
    {
        QFETCH(int, padding);
        // The last number ends with the file, with no separator after it, so the reader must also
        // finish a value at end of file.
        QVERIFY(writeFile(m_path, QByteArray(padding, ' ') + "-12345 1 8 3 0 7 12345"));
        Settings loaded;
        QVERIFY(LoadSettings(loaded, m_path));
        QCOMPARE(loaded, make(-12345, 1, 8, 3, 0, 7, 12345));
    }

    // The folder is fresh, so there is no file at m_path yet. The settings passed in must survive
    // the failed load unchanged.
    void missingFileFails()
    {
        Settings s = make(1, 2, 3, 4, 5, 6, 7);
        QVERIFY(!LoadSettings(s, m_path));
        QCOMPARE(s, make(1, 2, 3, 4, 5, 6, 7));
        QVERIFY(!LoadSettings(s, m_dir->path())); // a folder is no settings file
    }

    // Loading accepts the longer line but keeps seven values, so the save that follows writes the
    // file without the 77.
    void eighthValueIsDroppedBySave()
    {
        QVERIFY(writeFile(m_path, "2,0,15,-1,4,4,9,77\r\n"));
        Settings s;
        QVERIFY(LoadSettings(s, m_path));
        QVERIFY(SaveSettings(s, m_path));
        QCOMPARE(readAll(m_path), formatSettings(make(2, 0, 15, -1, 4, 4, 9)));
        QVERIFY(!readAll(m_path).contains("77"));
    }

    // Without a path, the file is "GRW.DAT" in the working directory.
    void defaultPathIsTheWorkingDirectory()
    {
        // The working directory belongs to the whole process, so it is put back before the results
        // are checked. A failing QVERIFY returns at once and would leave later tests in a folder
        // that cleanup() deletes.
        const QString before = QDir::currentPath();
        QVERIFY(QDir::setCurrent(m_dir->path()));
        const bool saved = SaveSettings(make(1, 0, 2, 3, 4, 5, 6));
        Settings s;
        const bool loaded = LoadSettings(s);
        QDir::setCurrent(before);
        QVERIFY(saved);
        QVERIFY(loaded);
        QCOMPARE(s, make(1, 0, 2, 3, 4, 5, 6));
        QCOMPARE(readAll(m_path), formatSettings(s));
    }

    void saveReplacesTheOldFileAndLeavesNothingElse()
    {
        // The old content is far longer than the 90 new bytes, so a save that wrote over it
        // without shortening the file would leave a tail of x.
        QVERIFY(writeFile(m_path, QByteArray(5000, 'x')));
        QVERIFY(SaveSettings(Settings{}, m_path));
        QCOMPARE(readAll(m_path), kDefaultBytes);
        QVERIFY(SaveSettings(make(0, 1, 8, 3, 0, 7, -1), m_path));
        QCOMPARE(readAll(m_path), formatSettings(make(0, 1, 8, 3, 0, 7, -1)));
        QCOMPARE(strays(m_dir->path()), QStringList());
    }

    void saveReportsItsPointsInOrder()
    {
        reached().clear();
        // The list must match exactly, so a point that is missing, repeated or out of order fails.
        // killedSaveLeavesAWholeFile() builds on this order: up to Renamed, the real name still
        // shows the old state.
        setSaveFaultHook([](SavePoint p) { reached().push_back(p); });
        QVERIFY(SaveSettings(Settings{}, m_path));
        QCOMPARE(reached(), (std::vector<SavePoint>{SavePoint::Created, SavePoint::Written,
                                                    SavePoint::Flushed, SavePoint::Renamed}));
    }

    void saveKeepsTheUsersPermissions()
    {
        QVERIFY(writeFile(m_path, kDefaultBytes));
        // 0640 differs from the 0600 that a new file gets, so the check passes only if the mode
        // was taken over from the old file.
        QVERIFY(::chmod(QFile::encodeName(m_path).constData(), 0640) == 0);
        QVERIFY(SaveSettings(make(1, 1, 1, 1, 1, 1, 1), m_path));
        struct stat st;
        QVERIFY(::stat(QFile::encodeName(m_path).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0640));

        // A new file is ours alone, whatever the usual umask would let others read.
        QVERIFY(QFile::remove(m_path));
        // The mask is process-wide, so it is restored before the first check that could leave the
        // function. Under 022 a file created with the common 0666 would end up as 0644; the
        // expected 0600 shows that the save sets a tighter mode itself.
        const mode_t mask = ::umask(022);
        const bool saved = SaveSettings(Settings{}, m_path);
        ::umask(mask);
        QVERIFY(saved);
        QVERIFY(::stat(QFile::encodeName(m_path).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        // ... and keeps that mode through the next save.
        QVERIFY(SaveSettings(make(2, 2, 2, 2, 2, 2, 2), m_path));
        QVERIFY(::stat(QFile::encodeName(m_path).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
    }

    // Start-up removes what killed saves left: only our own old regular files of the exact
    // name a save makes, never through a link, never another user's or a younger one.
    void staleTemporaries_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // file, symlink, folder, fifo, other-uid
        QTest::addColumn<int>("ageSecs");
        QTest::addColumn<bool>("removed");
        // The age limit lies between the 540 seconds that are kept and the 660 that are removed.
        // The other rows that are kept are a full day old, so their age cannot be what saves them;
        // each differs in name, kind or owner instead.
        QTest::newRow("ours, 11 minutes old") << ".GRW.DAT.tmp-aZ09bY18"
                                              << "file" << 660 << true;
        QTest::newRow("ours, a day old") << ".GRW.DAT.tmp-AAAAAAAA"
                                         << "file" << 86400 << true;
        QTest::newRow("9 minutes old: maybe a save now") << ".GRW.DAT.tmp-aZ09bY18"
                                                         << "file" << 540 << false;
        // The name must end in exactly 8 letters or digits: aZ09bY18 fits, while one character
        // less, one more or a dash among them does not.
        QTest::newRow("7 characters") << ".GRW.DAT.tmp-aZ09bY1"
                                      << "file" << 86400 << false;
        QTest::newRow("9 characters") << ".GRW.DAT.tmp-aZ09bY18x"
                                      << "file" << 86400 << false;
        QTest::newRow("not a letter or digit") << ".GRW.DAT.tmp-aZ09b-18"
                                               << "file" << 86400 << false;
        QTest::newRow("another file's temporary") << ".GRWLOG.TXT.tmp-aZ09bY18"
                                                  << "file" << 86400 << false;
        QTest::newRow("without the dot") << "GRW.DAT.tmp-aZ09bY18"
                                         << "file" << 86400 << false;
        QTest::newRow("a symlink of that name") << ".GRW.DAT.tmp-aZ09bY18"
                                                << "symlink" << 86400 << false;
        QTest::newRow("a folder of that name") << ".GRW.DAT.tmp-aZ09bY18"
                                               << "folder" << 86400 << false;
        QTest::newRow("a FIFO of that name") << ".GRW.DAT.tmp-aZ09bY18"
                                             << "fifo" << 86400 << false;
        QTest::newRow("another user's") << ".GRW.DAT.tmp-aZ09bY18"
                                        << "other-uid" << 86400 << false;
    }
    void staleTemporaries()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, ageSecs);
        QFETCH(bool, removed);
        if (kind == QLatin1String("other-uid") && !testsupport::isRoot())
            QSKIP("only root can give a file to another uid (CI runs as root)");
        const QString path = m_dir->filePath(name);
        const QByteArray encoded = QFile::encodeName(path);
        // A link's target is old and ours: only the link may be looked at.
        const QString target = m_dir->filePath(QStringLiteral("target"));
        QVERIFY(writeFile(target, "kept"));
        if (kind == QLatin1String("symlink"))
            QVERIFY(QFile::link(target, path));
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(path));
        else if (kind == QLatin1String("fifo"))
            QVERIFY(::mkfifo(encoded.constData(), 0600) == 0);
        else
            QVERIFY(writeFile(path, " 0 1 8"));
        if (kind == QLatin1String("other-uid"))
            QVERIFY(::chown(encoded.constData(), kNobody, kNobody) == 0);
        // Index 0 is the access time and index 1 the modification time. They are set after the
        // files are written and linked, since writing would make them young again.
        const struct timespec old[2] = {{::time(nullptr) - ageSecs, 0},
                                        {::time(nullptr) - ageSecs, 0}};
        // AT_SYMLINK_NOFOLLOW ages the link itself. The target gets its old time in its own turn
        // of the loop.
        for (const QByteArray &p : {encoded, QFile::encodeName(target)})
            QVERIFY(::utimensat(AT_FDCWD, p.constData(), old, AT_SYMLINK_NOFOLLOW) == 0);
        QVERIFY(writeFile(m_path, kDefaultBytes));

        // The result lists bare file names, not paths, and is empty when nothing was removed.
        QCOMPARE(removeStaleTemporaries(m_path), removed ? QStringList{name} : QStringList());
        struct stat st;
        // lstat looks at the entry itself, so a link that is still there counts as present
        // whatever has become of its target.
        QCOMPARE(::lstat(encoded.constData(), &st) == 0, !removed);
        QCOMPARE(readAll(target), QByteArray("kept"));
        QCOMPARE(readAll(m_path), kDefaultBytes);
    }

    // As another user (the usual player, not root): its own stale file goes, one that a
    // different uid left in the same folder stays.
    void staleTemporariesAsAnotherUser()
    {
        if (!testsupport::isRoot())
            QSKIP("needs root to run as uid 65534 beside a file of another uid");
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("running as root without setpriv: cannot borrow another uid");
        // QTemporaryDir makes its folder for the owner alone; uid 65534 must be able to pass
        // through it to reach the subfolder.
        QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
        const QString folder = m_dir->filePath(QStringLiteral("play"));
        QVERIFY(QDir().mkdir(folder));
        // The owner of a folder may delete other users' files in it. The system would therefore
        // allow removing the foreign file, and it can stay only because the code checks the owner.
        QVERIFY(::chown(QFile::encodeName(folder).constData(), kNobody, kNobody) == 0);
        const QString own = folder + QStringLiteral("/.GRW.DAT.tmp-ownOWN01");
        const QString foreign = folder + QStringLiteral("/.GRW.DAT.tmp-rootRT01");
        QVERIFY(writeFile(own, "x"));
        QVERIFY(writeFile(foreign, "x"));
        QVERIFY(::chown(QFile::encodeName(own).constData(), kNobody, kNobody) == 0);
        // Both files are an hour old and both names end in 8 letters or digits, so the owner is
        // the one difference that can decide.
        const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        for (const QString &p : {own, foreign})
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(p).constData(), old, 0) == 0);

        QProcess helper;
        // setpriv switches uid and gid, drops root's extra groups and then runs the helper in its
        // own place, so the exit code read below is the helper's.
        helper.start(QStringLiteral("setpriv"),
                     QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                 QStringLiteral("--clear-groups"), helperPath(),
                                 QStringLiteral("remove-stale"),
                                 folder + QStringLiteral("/GRW.DAT")});
        QVERIFY2(helper.waitForFinished(30000), qPrintable(helper.errorString()));
        const QByteArray err = helper.readAllStandardError();
        // A setpriv that cannot switch users, as in some containers, says nothing about the code
        // under test, so the test is skipped instead of failed.
        if (helper.exitCode() == 127 || err.contains("setpriv:"))
            QSKIP(qPrintable(QStringLiteral("setpriv cannot switch users here: ") +
                             QString::fromLocal8Bit(err)));
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(helper.readAllStandardOutput(), QByteArray(".GRW.DAT.tmp-ownOWN01\n"));
        QVERIFY(!QFile::exists(own));
        QVERIFY(QFile::exists(foreign));
    }

    void saveToImpossiblePlacesFails_data()
    {
        QTest::addColumn<QString>("relative");
        // The save must not create missing parent folders; the listing in the test would show a
        // new "no" beside "folder".
        QTest::newRow("folder missing") << QStringLiteral("no/such/folder/GRW.DAT");
        QTest::newRow("name is a folder") << QStringLiteral("folder");
    }
    void saveToImpossiblePlacesFails()
    {
        QFETCH(QString, relative);
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder")));
        QVERIFY(!SaveSettings(Settings{}, m_dir->filePath(relative)));
        // Hidden is included so that a leftover temporary file would be listed too.
        QCOMPARE(
            QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("folder")});
        QVERIFY(QDir(m_dir->filePath(QStringLiteral("folder"))).isEmpty());
    }

    // A process ended at any point of the save leaves the old file or the new one, whole.
    void killedSaveLeavesAWholeFile_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("hadOld");
        QTest::addColumn<bool>("expectNew");
        // The rename is the moment of change: a process that ends before it leaves the old file,
        // or no file if there was none, and one that ends after it leaves the new file.
        for (const bool hadOld : {true, false}) {
            const char *how = hadOld ? "over old file" : "no old file";
            QTest::addRow("created, %s", how) << QStringLiteral("created") << hadOld << false;
            QTest::addRow("written, %s", how) << QStringLiteral("written") << hadOld << false;
            QTest::addRow("flushed, %s", how) << QStringLiteral("flushed") << hadOld << false;
            QTest::addRow("renamed, %s", how) << QStringLiteral("renamed") << hadOld << true;
        }
    }
    void killedSaveLeavesAWholeFile()
    {
        QFETCH(QString, point);
        QFETCH(bool, hadOld);
        QFETCH(bool, expectNew);
        // The two sets differ in every field, so a file mixed from both could match neither.
        const Settings oldSettings = make(1, 0, 15, 14, 13, 12, 11);
        const Settings newSettings = make(0, 1, 8, 3, 0, 7, -1);
        if (hadOld)
            QVERIFY(SaveSettings(oldSettings, m_path));

        QProcess helper;
        helper.start(helperPath(), helperArgs(m_path, point, newSettings));
        QVERIFY2(helper.waitForFinished(30000), qPrintable(helper.errorString()));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 3); // ended at the point, not earlier or later

        // Without an old file, and with the process ended before the rename, nothing may exist
        // under the real name, not even an empty file.
        const QByteArray expected = expectNew ? formatSettings(newSettings)
                                    : hadOld  ? formatSettings(oldSettings)
                                              : QByteArray("<missing>");
        QCOMPARE(readAll(m_path), expected);
        Settings loaded;
        QCOMPARE(LoadSettings(loaded, m_path), expectNew || hadOld);
        if (expectNew || hadOld)
            QCOMPARE(loaded, expectNew ? newSettings : oldSettings);

        // Whatever the dead process left behind does not get in the next save's way, and that
        // save adds nothing of its own.
        const QStringList left = strays(m_dir->path());
        QVERIFY(SaveSettings(Settings{}, m_path));
        QCOMPARE(readAll(m_path), kDefaultBytes);
        QCOMPARE(strays(m_dir->path()), left);
    }

    // The point "none" stops nothing, so the helper must save and exit with 0. This shows that the
    // 3 in the test above comes from the stop and not from the helper failing in general.
    void helperSavesWhenNotStopped()
    {
        QCOMPARE(QProcess::execute(helperPath(), helperArgs(m_path, QStringLiteral("none"),
                                                            make(1, 2, 3, 4, 5, 6, 7))),
                 0);
        QCOMPARE(readAll(m_path), formatSettings(make(1, 2, 3, 4, 5, 6, 7)));
    }

    // Where the user may not write, the save fails and the old file stays as it was. Root
    // writes anywhere, so then the save runs in a helper process as another user.
    void saveWhereNotAllowedFails_data()
    {
        QTest::addColumn<bool>("folderWritable");
        QTest::addColumn<bool>("hadOld");
        QTest::addColumn<bool>("oldWritable");
        QTest::newRow("read-only folder, no old file") << false << false << false;
        // The old file could be overwritten in place here, yet the save must fail: it needs to
        // create its temporary file in the folder.
        QTest::newRow("read-only folder, writable old file") << false << true << true;
        // Renaming over a file needs write permission on the folder, not on the file, so the
        // system would let this save through. The save itself has to respect the read-only file.
        QTest::newRow("writable folder, read-only old file") << true << true << false;
    }
    void saveWhereNotAllowedFails()
    {
        QFETCH(bool, folderWritable);
        QFETCH(bool, hadOld);
        QFETCH(bool, oldWritable);
        const QString folder = m_dir->filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(folder));
        const QString path = folder + QStringLiteral("/GRW.DAT");
        const QByteArray encodedFolder = QFile::encodeName(folder);
        const QByteArray encodedPath = QFile::encodeName(path);
        if (hadOld)
            QVERIFY(writeFile(path, kDefaultBytes));
        const bool root = testsupport::isRoot();
        if (root) {
            if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
                QSKIP("running as root without setpriv: cannot borrow another uid");
            // The other user must reach the helper and the folder.
            QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
            // What is not handed over stays with root, so uid 65534 gets just the rights for
            // others set below: 0555 and 0444 let it read but not write.
            if (folderWritable)
                QVERIFY(::chown(encodedFolder.constData(), kNobody, kNobody) == 0);
            if (hadOld && oldWritable)
                QVERIFY(::chown(encodedPath.constData(), kNobody, kNobody) == 0);
        }
        // The folder is locked after the old file has been put in it, because an ordinary user
        // could not create the file afterwards.
        QVERIFY(::chmod(encodedFolder.constData(), folderWritable ? 0755 : 0555) == 0);
        if (hadOld)
            QVERIFY(::chmod(encodedPath.constData(), oldWritable ? 0644 : 0444) == 0);

        bool saved = true;
        if (root) {
            QProcess helper;
            helper.start(QStringLiteral("setpriv"),
                         QStringList{QStringLiteral("--reuid=65534"),
                                     QStringLiteral("--regid=65534"),
                                     QStringLiteral("--clear-groups"), helperPath()} +
                             helperArgs(path, QStringLiteral("none"), make(1, 1, 1, 1, 1, 1, 1)));
            QVERIFY2(helper.waitForFinished(30000), qPrintable(helper.errorString()));
            const QByteArray err = helper.readAllStandardError();
            if (helper.exitCode() == 127 || err.contains("setpriv:"))
                QSKIP(qPrintable(QStringLiteral("setpriv cannot switch users here: ") +
                                 QString::fromLocal8Bit(err)));
            QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
            // Exit code 1 is the helper's answer for a failed save. Any other code but 0 means
            // that the helper went wrong in some other way, which must not pass for the expected
            // refusal.
            QVERIFY2(helper.exitCode() == 0 || helper.exitCode() == 1, err.constData());
            saved = helper.exitCode() == 0;
        } else {
            saved = SaveSettings(make(1, 1, 1, 1, 1, 1, 1), path);
        }
        ::chmod(encodedFolder.constData(), 0755);
        // The folder was made writable again before these checks because a failing one returns at
        // once, and cleanup() resets the mode of the outer folder, not of this one.
        QVERIFY(!saved);
        QCOMPARE(readAll(path), hadOld ? kDefaultBytes : QByteArray("<missing>"));
        QCOMPARE(strays(folder), QStringList());
    }

private:
    // Held by pointer so that init() can make a new folder for each row and cleanup() can delete
    // it while the test object lives on.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Points into the current m_dir. The file does not exist until a test writes or saves it.
    QString m_path;
};

// The class has Q_OBJECT but lives in a .cpp file, so moc's output has to be included at the end,
// after the class is complete.
GRIDWICK_TEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
