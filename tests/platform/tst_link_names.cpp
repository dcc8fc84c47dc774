// Linking by name: unknown services and topics, letter case, and names that must link to
// nothing even when a live socket waits at the path they would reach.
#include "link/async_link_client.h"
#include "link/link_client.h"
#include "link/link_namespace.h"
#include "link/link_server.h"
#include "support/link_test_raw.h"
#include "support/link_test_server.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

using gwlink::LinkNamespace;
using testsupport::ThreadedLinkServer;

namespace {

// The letter is ASCII, so n is the length both in characters and in bytes, which the length limits
// below depend on.
QString sizedName(qsizetype n)
{
    return QString(n, QLatin1Char('n'));
}

// A folder of 0700 under the standard namespace, padded so that its path is `bytes` long.
QString paddedFolder(qsizetype bytes)
{
    // The standard path plus "/pad-" must be no longer than the wanted length, as the rest is
    // filled with p. With a base of 30 characters, a wanted 46 gets 16 of them. Characters equal
    // bytes here only while the path is ASCII.
    const QString base = LinkNamespace::standard().path + QStringLiteral("/pad-");
    const QString path = base + QString(bytes - base.size(), QLatin1Char('p'));
    QDir().mkpath(path);
    // Set explicitly because the mode that mkpath() gives depends on the umask.
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

} // namespace

// The servers here run inside the test program as ThreadedLinkServer, which records the pokes it
// takes, so a test can check both what the client was told and what the server really received.
// LinkClient reports by return value and error text; AsyncLinkClient may report a refusal later,
// by a signal.
class TestLinkNames : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test and before each data row. It lets a test without a
    // running server, or one that plants files in the folder first, find the folder in place.
    void init();
    void missingServiceFails();
    void wrongTopicFails();
    void otherLetterCaseLinks_data();
    void otherLetterCaseLinks();
    void badNameLinksToNothing_data();
    void badNameLinksToNothing();
    void longestSocketPathStillLinks();
    void acceptAnyRefusesNamesNotPrintable_data();
    void acceptAnyRefusesNamesNotPrintable();
    void acceptAnyIsBounded();

private:
    QString m_unknownServiceError;
};

void TestLinkNames::init()
{
    // The standard folder exists and is private, as a server would leave it.
    const QString ns = LinkNamespace::standard().path;
    QDir().mkpath(ns);
    QFile::setPermissions(ns,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestLinkNames::missingServiceFails()
{
    gwlink::LinkClient client;
    QString error;
    QVERIFY(!client.open(QStringLiteral("nobody-serves-this"), QStringLiteral("command"), &error));
    QCOMPARE(error, QStringLiteral("no such service"));
    QVERIFY(!client.isOpen());
    // With no link there is nobody to ask, so the poke fails with its own reason and the earlier
    // "no such service" is replaced.
    QVERIFY(!client.poke(QString(), QStringLiteral("/grwNICK"), &error));
    QCOMPARE(error, QStringLiteral("not linked"));

    // A missing service is known at once, so the asynchronous client also fails in open() itself;
    // a wrong topic is different, as wrongTopicFails() shows.
    gwlink::AsyncLinkClient async;
    QVERIFY(!async.open(QStringLiteral("nobody-serves-this"), QStringLiteral("command"), &error));
    QCOMPARE(error, QStringLiteral("no such service"));
    QVERIFY(!async.isOpen());
    QVERIFY(!async.poke(QString(), QStringLiteral("x")));
}

void TestLinkNames::wrongTopicFails()
{
    ThreadedLinkServer server(QStringLiteral("mIRC"), QStringLiteral("command"));
    // Any item would do, so a refusal in this test can only be about the topic.
    server.setAcceptAnyItem(true);
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QString error;
    QVERIFY(!client.open(QStringLiteral("mIRC"), QStringLiteral("BOARD"), &error));
    QCOMPARE(error, QStringLiteral("no such topic"));
    QVERIFY(!client.isOpen());
    // A topic that only starts like the served one is another topic.
    QVERIFY(!client.open(QStringLiteral("mIRC"), QStringLiteral("commands"), &error));
    QVERIFY(!client.open(QStringLiteral("mIRC"), QString(), &error));

    gwlink::AsyncLinkClient async;
    // Both spies are set up before open(), so no signal can slip by unrecorded.
    QSignalSpy closed(&async, &gwlink::AsyncLinkClient::closed);
    QSignalSpy opened(&async, &gwlink::AsyncLinkClient::opened);
    // open() succeeds because the service was reached. The topic is judged by the server's answer,
    // which arrives through the event loop that closed.wait() runs, and the reason comes as the
    // argument of closed().
    QVERIFY(async.open(QStringLiteral("mIRC"), QStringLiteral("BOARD"), &error));
    QVERIFY(closed.wait(10000));
    QCOMPARE(closed.first().first().toString(), QStringLiteral("no such topic"));
    QCOMPARE(opened.count(), 0);
    QVERIFY(!async.isOpen());
    QCOMPARE(server.pokeCount(), 0);

    // The same client links with the right topic after three refused opens, so a refusal leaves it
    // usable.
    QVERIFY(client.open(QStringLiteral("mIRC"), QStringLiteral("command"), &error));
}

// Each row spells one or more of the three names in another letter case than the server in the
// test, which uses Grw32, BOARD and DATA1.
void TestLinkNames::otherLetterCaseLinks_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("item");
    QTest::newRow("as served") << "Grw32"
                               << "BOARD"
                               << "DATA1";
    QTest::newRow("service upper") << "GRW32"
                                   << "BOARD"
                                   << "DATA1";
    QTest::newRow("service lower") << "grw32"
                                   << "BOARD"
                                   << "DATA1";
    QTest::newRow("topic lower") << "Grw32"
                                 << "board"
                                 << "DATA1";
    QTest::newRow("topic mixed") << "Grw32"
                                 << "bOaRd"
                                 << "DATA1";
    QTest::newRow("item lower") << "Grw32"
                                << "BOARD"
                                << "data1";
    QTest::newRow("all other case") << "gRW32"
                                    << "Board"
                                    << "Data1";
}

void TestLinkNames::otherLetterCaseLinks()
{
    QFETCH(QString, service);
    QFETCH(QString, topic);
    QFETCH(QString, item);
    ThreadedLinkServer server(QStringLiteral("Grw32"), QStringLiteral("BOARD"));
    // A fixed list of items, without setAcceptAnyItem(): an unknown name is refused instead of
    // being added, which the look-alike check at the end needs.
    server.setItems({QStringLiteral("NICK1"), QStringLiteral("DATA1")});
    QVERIFY(server.start());

    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(service, topic, &error), qPrintable(error));
    QVERIFY2(client.poke(item, QStringLiteral("TSC"), &error), qPrintable(error));
    // The handler hears the item by the name the server gave it.
    QCOMPARE(server.pokes(),
             QList<ThreadedLinkServer::Poke>({{QStringLiteral("DATA1"), QStringLiteral("TSC")}}));
    QCOMPARE(server.itemText(QStringLiteral("DATA1")), QStringLiteral("TSC"));
    // The other item stays empty, so the poke went to the matching name alone.
    QCOMPARE(server.itemText(QStringLiteral("NICK1")), QString());
    QCOMPARE(client.request(item, &error), QStringLiteral("TSC"));
    // Case folding is ASCII only: a look-alike item is another item.
    QVERIFY(!client.poke(QStringLiteral("DATA\u00b9"), QStringLiteral("x"), &error));
    // The last character poked is U+00B9, superscript one. Unicode compatibility normalisation
    // would turn it into the digit 1 and hit DATA1, so the refusal shows that names are not
    // normalised that way.
    QCOMPARE(error, QStringLiteral("no such item"));
}

void TestLinkNames::badNameLinksToNothing_data()
{
    QTest::addColumn<QString>("service");
    // Where a socket would be found if the name were used as a path unchecked ("" where
    // none can be planted); a live server is linked there to prove the name check refuses.
    QTest::addColumn<QString>("decoy");
    QTest::addColumn<QString>("folder"); // a namespace other than the standard one, or ""

    QTest::newRow("empty") << ""
                           << ""
                           << "";
    QTest::newRow(".") << "."
                       << ""
                       << "";
    QTest::newRow("..") << ".."
                        << ""
                        << "";
    QTest::newRow("a/b") << "a/b"
                         << "a/b"
                         << "";
    // This decoy lands beside the standard folder, not in it: a name used as a path would leave
    // the namespace.
    QTest::newRow("../x") << "../x"
                          << "../x"
                          << "";
    QTest::newRow("/abs") << "/abs"
                          << ""
                          << "";
    // The folder is the standard one and the decoy there can be connected to, so it is the name's
    // own length that is refused, not the length of the path.
    QTest::newRow("65 bytes") << sizedName(65) << sizedName(65) << "";
    QTest::newRow("TAB") << "a\tb"
                         << "a\tb"
                         << "";
    QTest::newRow("newline") << "a\nb"
                             << "a\nb"
                             << "";
    QTest::newRow("DEL") << "a\x7f"
                         << "a\x7f"
                         << "";
    // No decoy is possible, because a file name cannot contain a NUL; a C string would end after
    // the a.
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << ""
                         << "";
    QTest::newRow("non-ASCII") << QStringLiteral("gr\u00fc\u00dfe")
                               << QStringLiteral("gr\u00fc\u00dfe") << "";
    // U+212A is the Kelvin sign, whose Unicode lower case is a plain k. Folding before checking
    // would turn this into the good name kelvin.
    QTest::newRow("non-ASCII that folds like ASCII")
        << QStringLiteral("\u212aelvin") << QStringLiteral("\u212aelvin") << "";
    // The folder text only needs to be non-empty to choose the padded folder of 60 bytes. The path
    // is then 60 + 1 + 64 = 125 bytes, too long for a socket address.
    QTest::newRow("socket path over 108 bytes") << sizedName(64) << "" << QStringLiteral("long");
}

// Tries the name at four entrances: connectService(), both clients and a server's listen(). Where
// a decoy is possible, a symbolic link to a live socket waits at the path, so that a missing name
// check would show as a link that opens.
void TestLinkNames::badNameLinksToNothing()
{
    QFETCH(QString, service);
    QFETCH(QString, decoy);
    QFETCH(QString, folder);

    ThreadedLinkServer real(QStringLiteral("real"), QStringLiteral("T"));
    real.setAcceptAnyItem(true);
    QVERIFY(real.start());
    const LinkNamespace standard = LinkNamespace::standard();
    const QString realSocket = standard.path + QStringLiteral("/real");

    if (!decoy.isEmpty()) {
        const QString at = standard.path + QLatin1Char('/') + decoy;
        // The row "a/b" needs a folder a inside the namespace before its decoy can be placed.
        QDir().mkpath(QFileInfo(at).path());
        // QFile::link() does not replace an existing file, so one left by an earlier run would
        // make it fail.
        QFile::remove(at);
        QVERIFY(QFile::link(realSocket, at));
        // The decoy answers a plain connect: only the name check stands in the way.
        testsupport::RawLinkSocket raw;
        QVERIFY(raw.connectPath(at));
        // Seen by the server before it goes: a late accept would count it after the check below.
        QTRY_COMPARE(real.conversationCount(), 1);
    }
    const LinkNamespace ns = folder.isEmpty() ? standard : LinkNamespace{paddedFolder(60), true};

    // The error for a good name that nobody serves is the measure: a bad name must give the same
    // text, so a caller sees no difference between the two.
    QString unknown;
    QVERIFY(gwlink::connectService(ns, QStringLiteral("unknown"), &unknown) < 0);

    QString error;
    QCOMPARE(gwlink::connectService(ns, service, &error), -1);
    QCOMPARE(error, unknown);

    gwlink::LinkClient client(ns);
    QVERIFY(!client.open(service, QStringLiteral("T"), &error));
    QCOMPARE(error, unknown);

    gwlink::AsyncLinkClient async(ns);
    QVERIFY(!async.open(service, QStringLiteral("T"), &error));

    // A server must refuse the same names as a client, or it could listen where no client would
    // ever look.
    gwlink::LinkServer server(service, QStringLiteral("T"), ns);
    QVERIFY(!server.listen(&error));
    QVERIFY(!server.isListening());

    QCOMPARE(real.pokeCount(), 0);
    // The raw connection has ended by now, but the server may take a moment to notice, hence the
    // retrying. A count that stays above 0 would mean that one of the attempts got through.
    QTRY_COMPARE_WITH_TIMEOUT(real.conversationCount(), 0, 10000);
}

void TestLinkNames::longestSocketPathStillLinks()
{
    // sun_path holds 108 bytes with its terminating NUL: 107 is the longest path that links.
    const LinkNamespace ns{paddedFolder(46), true};
    // Folder, slash and name add up: 46 + 1 + 60 = 107 bytes, with one left for the NUL. The
    // longer name has 61, which fills all 108 and leaves no room for it.
    const QString fits = sizedName(107 - 46 - 1);
    const QString over = sizedName(108 - 46 - 1);
    // Both names are good in themselves, so what separates them below is the path length alone.
    QVERIFY(gwlink::isValidName(fits) && gwlink::isValidName(over));

    ThreadedLinkServer server(fits, QStringLiteral("T"), ns);
    server.setAcceptAnyItem(true);
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    gwlink::LinkClient client(ns);
    // Upper case keeps the length, so this also shows that a name at the limit is folded like any
    // other.
    QVERIFY2(client.open(fits.toUpper(), QStringLiteral("T"), &error), qPrintable(error));
    QVERIFY(client.poke(QStringLiteral("i"), QStringLiteral("x"), &error));

    ThreadedLinkServer tooLong(over, QStringLiteral("T"), ns);
    QVERIFY(!tooLong.start(&error));
    QVERIFY(!client.open(over, QStringLiteral("T"), &error));
    QCOMPARE(error, QStringLiteral("no such service"));
}

// added says whether a server that accepts any item takes the name. Control characters are
// refused; blanks, a backslash, letters outside ASCII and even the empty name are accepted.
void TestLinkNames::acceptAnyRefusesNamesNotPrintable_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("added");
    QTest::newRow("TAB") << "a\tb" << false;
    QTest::newRow("LF") << "a\n" << false;
    // Built from a QChar because a plain literal would end at the NUL and become the empty name,
    // which is accepted.
    QTest::newRow("NUL") << QString(QChar(0)) << false;
    QTest::newRow("CTCP delimiter") << "\x01GRK" << false;
    QTest::newRow("DEL") << "x\x7f" << false;
    QTest::newRow("escape") << "\x1b[2J" << false;
    QTest::newRow("blanks") << " a b " << true;
    QTest::newRow("backslash") << "a\\tb" << true;
    QTest::newRow("non-ASCII") << QStringLiteral("Gr\u00fc\u00dfe") << true;
    QTest::newRow("empty") << "" << true;
}

void TestLinkNames::acceptAnyRefusesNamesNotPrintable()
{
    QFETCH(QString, item);
    QFETCH(bool, added);
    ThreadedLinkServer server(QStringLiteral("mIRC"), QStringLiteral("command"));
    server.setAcceptAnyItem(true);
    QVERIFY(server.start());
    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(QStringLiteral("mIRC"), QStringLiteral("command"), &error),
             qPrintable(error));

    // The request comes first, while the name is still unknown: on such a server a request creates
    // the item too, so it gets an answer, and the name check has to guard this way in as well.
    QCOMPARE(client.request(item, &error).has_value(), added);
    QCOMPARE(client.poke(item, QStringLiteral("t"), &error), added);
    if (!added)
        QCOMPARE(error, QStringLiteral("item name not printable"));
    // The conversation stays open and a good name is still taken.
    QVERIFY2(client.poke(QStringLiteral("after"), QStringLiteral("u"), &error), qPrintable(error));
    // Only pokes are recorded: the request left no entry, and a refused name appears nowhere.
    const QList<ThreadedLinkServer::Poke> expected =
        added ? QList<ThreadedLinkServer::Poke>{{item, QStringLiteral("t")},
                                                {QStringLiteral("after"), QStringLiteral("u")}}
              : QList<ThreadedLinkServer::Poke>{{QStringLiteral("after"), QStringLiteral("u")}};
    QCOMPARE(server.pokes(), expected);
}

// Without a limit, a client could make the server's list grow for ever by naming new items. The
// test fills the list to its last place, then tries new and known names.
void TestLinkNames::acceptAnyIsBounded()
{
    ThreadedLinkServer server(QStringLiteral("mIRC"), QStringLiteral("command"));
    server.setAcceptAnyItem(true);
    QVERIFY(server.start());
    gwlink::LinkClient client;
    QString error;
    QVERIFY2(client.open(QStringLiteral("mIRC"), QStringLiteral("command"), &error),
             qPrintable(error));
    const auto name = [](qsizetype i) { return QStringLiteral("item%1").arg(i); };
    // Fills the list exactly, with item0 up to the number one below the limit; each of these pokes
    // must still succeed.
    for (qsizetype i = 0; i < gwlink::LinkServer::kMaxAnyItems; ++i)
        QVERIFY2(client.poke(name(i), QStringLiteral("t"), &error), qPrintable(error));

    // Full: a new name is refused by poke and by request alike, and nothing is added.
    const QString extra = name(gwlink::LinkServer::kMaxAnyItems);
    QVERIFY(!client.poke(extra, QStringLiteral("t"), &error));
    QCOMPARE(error, QStringLiteral("too many items"));
    // Asking for a new name would add it as well, so the limit must hold here and not just for
    // pokes.
    QVERIFY(!client.request(extra, &error));
    QCOMPARE(error, QStringLiteral("too many items"));
    // The names it holds still take pokes, in any letter case.
    QVERIFY2(client.poke(QStringLiteral("ITEM0"), QStringLiteral("again"), &error),
             qPrintable(error));
    // The poke to ITEM0 went to the existing item0 and did not need a free place, which a full
    // list could not have given.
    QCOMPARE(client.request(name(0), &error), std::optional<QString>(QStringLiteral("again")));
    // The pokes that filled the list plus the one to ITEM0; the refused poke is not counted.
    QCOMPARE(server.pokeCount(), int(gwlink::LinkServer::kMaxAnyItems) + 1);
}

GRIDWICK_TEST_GUILESS_MAIN(TestLinkNames)
#include "tst_link_names.moc"
