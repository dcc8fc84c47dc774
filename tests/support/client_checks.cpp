#include "support/client_checks.h"

#include <QFileInfo>
#include <QtTest>

namespace testsupport::clientchecks {

// A message is two lines, its key and then its data: GAME with MSC for alice becomes "/ctcp alice
// GRK GAME" and "/ctcp alice GRD MSC". When the key line is not acknowledged the data line is not
// sent, so no data goes out without its key.
bool sendPair(StandinGame &game, const QString &peer, const QString &key, const QString &data)
{
    return game.sendCommand(QStringLiteral("/ctcp %1 GRK %2").arg(peer, key)) &&
           game.sendCommand(QStringLiteral("/ctcp ") + peer + QStringLiteral(" GRD ") + data);
}

// For the time after the script's service was taken away and served again: the game's line fails
// until its link is up once more. The line is repeated every 100 ms, and the first acknowledged
// one ends the loop, so the caller can count on one answer.
bool answeredOnceLinked(StandinGame &game, const QString &line)
{
    QDeadlineTimer deadline(kWait);
    while (!game.sendCommand(line)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(100);
    }
    return true;
}

// Leaves out buffer and nick, for checks that care about content and order: a GAME message with
// data MSC becomes "GAME MSC".
QStringList keysAndData(const QList<Delivered> &messages)
{
    QStringList out;
    for (const Delivered &d : messages)
        out << d.key + QLatin1Char(' ') + d.data;
    return out;
}

// Drops the lines that contain "gridwick", the script's reports, so that what remains is what the
// client showed by itself. "gridwick: dave has left IRC" goes, "dave has quit" stays.
QString clientsOwn(const QString &text)
{
    QStringList kept;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (!line.contains(QStringLiteral("gridwick")))
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

// Leaves alice, bob and carol registered on one server and bob's game linked. On a failure it
// returns early and carol may still be null.
void startPlayers(NgircdPair &pair, ClientSide &bob, std::unique_ptr<RawIrcClient> &carol)
{
    QString error;
    QVERIFY2(pair.start(&error), qPrintable(error));
    QVERIFY2(bob.start(pair.server->port(), &error), qPrintable(error));
    // The lambda holds bob by reference, so bob has to live as long as pair may ask whether he
    // runs.
    pair.setBob(bob.game, [&bob] { return bob.isRunning(); });
    QVERIFY(NgircdPair::waitRegistered(*pair.alice, kWait));
    QTRY_VERIFY_WITH_TIMEOUT(bob.game.commandTopicUp(), kWait);
    // value(0) gives an empty Delivered while the list is empty, so the comparison can be polled
    // before the first message; first() needs one to be there. Buffer 1 is expected, as this is
    // the first message the game gets.
    QTRY_COMPARE_WITH_TIMEOUT(
        bob.game.nickMessages().value(0),
        (Delivered{1, QStringLiteral("bob"), QStringLiteral("NICK"), QStringLiteral("bob")}),
        kWait);
    carol = std::make_unique<RawIrcClient>(QStringLiteral("carol"));
    QVERIFY2(carol->connectAndRegister(pair.server->port(), &error), qPrintable(error));
}

// One message from bob's game to alice's and one back. Both games must start without peer
// messages, and bob's without pokes, since the lists are compared whole.
void messageBothWays(NgircdPair &pair, StandinGame &bob, const QString &key, const QString &data)
{
    StandinGame &alice = pair.alice->game;
    QVERIFY(sendPair(bob, QStringLiteral("alice"), key, data));
    QTRY_COMPARE_WITH_TIMEOUT(alice.peerMessages().size(), 1, kWait);
    // The buffer is copied from the message itself, so it matches whatever it is; nick, key and
    // data are what is compared.
    QCOMPARE(alice.peerMessages().first(),
             (Delivered{alice.peerMessages().first().buffer, QStringLiteral("bob"), key, data}));

    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), key, data));
    QTRY_COMPARE_WITH_TIMEOUT(bob.peerMessages().size(), 1, kWait);
    const int n = bob.peerMessages().first().buffer;
    QCOMPARE(bob.peerMessages().first(), (Delivered{n, QStringLiteral("alice"), key, data}));
    // One delivery is three pokes into the same buffer, with the data last. For buffer 2 and the
    // key GAME they are "NICK2=alice", "KEY2=GAME" and "DATA2=" with the data.
    QCOMPARE(bob.pokes(), (QStringList{QStringLiteral("NICK%1=alice").arg(n),
                                       QStringLiteral("KEY%1=").arg(n) + key,
                                       QStringLiteral("DATA%1=").arg(n) + data}));
}

// Data goes with the newest key still open. GAME is opened, then MESSAGE; "typed meanwhile"
// completes MESSAGE, and START then completes GAME. Pairs leave when complete, so the inner one
// arrives first.
void nestedPairArrivesInnerFirst(NgircdPair &pair, StandinGame &bob)
{
    for (const QString &line :
         {QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRK MESSAGE"),
          QStringLiteral("/ctcp alice GRD typed meanwhile"),
          QStringLiteral("/ctcp alice GRD START")})
        QVERIFY(bob.sendCommand(line));
    QTRY_COMPARE_WITH_TIMEOUT(pair.alice->game.peerMessages().size(), 2, kWait);
    QCOMPARE(
        keysAndData(pair.alice->game.peerMessages()),
        (QStringList{QStringLiteral("MESSAGE typed meanwhile"), QStringLiteral("GAME START")}));
}

// The text starts with two blanks, ends with one and mixes two-byte letters, a four-byte emoji and
// an e with a combining accent, so a cut in the wrong place would show. It comes to about 2400
// bytes of UTF-8, well past one IRC line.
void longChatLineArrivesAsCompletePairs(NgircdPair &pair, StandinGame &bob)
{
    QString text = QStringLiteral("  ");
    for (int i = 0; i < 120; ++i)
        text += QStringLiteral("Grüße %1 🎲 e\u0301 ").arg(i);
    QVERIFY(text.toUtf8().size() > 1000);
    QVERIFY(sendPair(bob, QStringLiteral("alice"), QStringLiteral("MESSAGE"), text));
    // Whole pieces, each a MESSAGE of its own, that join to the typed line, blanks and all.
    QTRY_COMPARE_WITH_TIMEOUT(dataOf(pair.alice->game.peerMessages()).join(QString()), text, kWait);
    const QList<Delivered> got = pair.alice->game.peerMessages();
    // With 512 bytes to an IRC line, two lines could not have carried the text.
    QVERIFY(got.size() >= 3);
    for (const Delivered &d : got) {
        QCOMPARE(d.key, QStringLiteral("MESSAGE"));
        QCOMPARE(d.nick, QStringLiteral("bob"));
        // A piece that began with the accent would have been cut between the e and its accent.
        QVERIFY(!d.data.startsWith(QChar(0x0301)));
        // U+FFFD is what decoding makes of broken UTF-8, so it would betray a cut inside a
        // character.
        QVERIFY(!d.data.contains(QChar(0xFFFD)));
    }
}

// The rows for refusedLinesSendNothing(): each holds the lines of one try, which must lead to no
// message. They cover control characters, targets that are no nick, data that does not fit, data
// without a key and a line that is no game command.
void addRefusedLineRows()
{
    QTest::addColumn<QStringList>("lines");
    // Built from QChar, so the string holds one NUL character and has length 1.
    const QString nul(QChar(0));
    const QString soh(QChar(1));
    QTest::newRow("CR in a key line") << QStringList{QStringLiteral("/ctcp alice GRK MESS\rAGE"),
                                                     QStringLiteral("/ctcp alice GRD x")};
    // IRC ends a command at CR LF, so data passed on unchanged would leave "QUIT :gone" standing
    // as a command of bob's own.
    QTest::newRow("CR LF smuggling a command")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD hi\r\nQUIT :gone")};
    QTest::newRow("LF smuggling a client command") << QStringList{
        QStringLiteral("/ctcp alice GRK MESSAGE"), QStringLiteral("/ctcp alice GRD hi\n/quit")};
    QTest::newRow("NUL in a data line")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD a") + nul + QStringLiteral("b")};
    // \x01 marks the end of a CTCP, so one inside the data would close it early.
    QTest::newRow("\\x01 in data")
        << QStringList{QStringLiteral("/ctcp alice GRK MESSAGE"),
                       QStringLiteral("/ctcp alice GRD ") + soh + QStringLiteral("VERSION") + soh};
    // Two blanks after /ctcp: the nick between them is empty.
    QTest::newRow("empty nick") << QStringList{QStringLiteral("/ctcp  GRK GAME"),
                                               QStringLiteral("/ctcp  GRD TSC")};
    QTest::newRow("a channel for a nick") << QStringList{QStringLiteral("/ctcp #games GRK GAME"),
                                                         QStringLiteral("/ctcp #games GRD TSC")};
    QTest::newRow("a command for a nick")
        << QStringList{QStringLiteral("/ctcp /quit GRK GAME"), QStringLiteral("/ctcp /quit GRD x")};
    // 600 characters exceed the 512 bytes of an IRC line. Chat of that length is sent in pieces,
    // as longChatLineArrivesAsCompletePairs() checks, but a move has to arrive whole.
    QTest::newRow("data too long for a move")
        << QStringList{QStringLiteral("/ctcp alice GRK GAME"),
                       QStringLiteral("/ctcp alice GRD ") + QString(600, QLatin1Char('x'))};
    QTest::newRow("data without its key") << QStringList{QStringLiteral("/ctcp alice GRD TSC")};
    QTest::newRow("unknown line") << QStringList{QStringLiteral("/quit")};
}

// The game gets its acknowledgement for refused lines too, so the result of sendCommand() cannot
// show the refusal. The proof is on alice's side: exactly one message, the sentinel. clientRunning
// shows that a line such as "/quit" did not end the client.
void refusedLinesSendNothing(NgircdPair &pair, StandinGame &bob, const QStringList &lines,
                             const std::function<bool()> &clientRunning)
{
    for (const QString &line : lines)
        QVERIFY2(bob.sendCommand(line), qPrintable(line)); // acknowledged all the same
    // A good message after them: it comes after anything they could have sent.
    QVERIFY(sendPair(bob, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                     QStringLiteral("sentinel")));
    QTRY_COMPARE_WITH_TIMEOUT(pair.alice->game.peerMessages().size(), 1, kWait);
    QCOMPARE(pair.alice->game.peerMessages().first().data, QStringLiteral("sentinel"));
    QVERIFY(clientRunning());
}

// Five messages meet four buffers. The game holds what it gets, so m1 to m4 fill the buffers and
// m5 waits in the client's queue until one is released.
void fifthMessageWaitsForAFreeBuffer(NgircdPair &pair, ClientSide &bob,
                                     const std::function<void()> &whileHeld)
{
    StandinGame &game = bob.game;
    game.setHolding(true);
    for (int i = 1; i <= 5; ++i)
        QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                        QStringLiteral("m%1").arg(i)));
    QTRY_COMPARE_WITH_TIMEOUT(game.heldCount(), 4, kWait);
    // The status has to show the fifth as waiting before anything is released; otherwise it might
    // not have arrived yet, and the check would not show that it waited.
    QTRY_VERIFY_WITH_TIMEOUT(
        bob.statusText().contains(QStringLiteral("delivery queue: 1 waiting, 4 buffer(s) busy")),
        kWait);
    QCOMPARE(dataOf(game.delivered()), (QStringList{QStringLiteral("m1"), QStringLiteral("m2"),
                                                    QStringLiteral("m3"), QStringLiteral("m4")}));
    // An optional step of the caller's, run while the buffers are full. Its failed checks return
    // from the callback alone, hence the question after it.
    if (whileHeld) {
        whileHeld();
        if (QTest::currentTestFailed())
            return;
    }
    // Read before the release, after which this buffer is no longer held. If buffer 3 is freed, m5
    // must come in buffer 3.
    const int freed = game.latestHeldBuffer();
    game.releaseLatest();
    QTRY_COMPARE_WITH_TIMEOUT(game.delivered().size(), 5, kWait);
    QCOMPARE(game.delivered().last(), (Delivered{freed, QStringLiteral("alice"),
                                                 QStringLiteral("MESSAGE"), QStringLiteral("m5")}));
    // Holding ends first, so that a message arriving during the release is not held again.
    game.setHolding(false);
    game.releaseAll();
}

// The game's question for its own nick is answered whether the door is closed or open. Open comes
// last, which leaves the door open for the check that follows.
void nickQueryAnswered(ClientSide &bob)
{
    StandinGame &game = bob.game;
    for (const QString &door : {QStringLiteral("closed"), QStringLiteral("open")}) {
        // Emptied in each round, so that the count of 1 below means this round's answer.
        game.clear();
        QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = ") + door));
        QVERIFY(game.sendCommand(QStringLiteral("/grwNICK")));
        QTRY_COMPARE_WITH_TIMEOUT(game.delivered().size(), 1, kWait);
        const Delivered d = game.delivered().first();
        QCOMPARE(d, (Delivered{d.buffer, QStringLiteral("bob"), QStringLiteral("NICK"),
                               QStringLiteral("bob")}));
    }
}

void closedDoorStopsPeerDelivery(NgircdPair &pair, ClientSide &bob)
{
    StandinGame &game = bob.game;
    QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = closed")));
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                    QStringLiteral("TSC")));
    // Waits for the report, which shows that the message was handled while the door was closed.
    // Opening the door sooner could let it through.
    QVERIFY(bob.waitForShown(QStringLiteral("door closed: message GAME from alice not delivered"),
                             kWait));
    // Our own NICK answer is still delivered; the peer's message never was.
    QVERIFY(game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(game.delivered().size(), 1, kWait);
    QCOMPARE(game.delivered().first().key, QStringLiteral("NICK"));
    QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = open")));
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                    QStringLiteral("MSC")));
    // The count of 1 with MSC shows also that TSC, refused at the closed door, was dropped and not
    // kept for later.
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    QCOMPARE(game.peerMessages().first().data, QStringLiteral("MSC"));
}

// Counts the NICK messages as they add up: the change to bobby is the first, the answer to
// /grwNICK the second, the change back the third. bob has his old nick again at the end, because
// the other checks write to it.
void nickChangeToldToTheGame(NgircdPair &pair, ClientSide &bob)
{
    StandinGame &game = bob.game;
    QVERIFY(bob.command(QStringLiteral("/nick bobby")));
    QTRY_COMPARE_WITH_TIMEOUT(
        game.nickMessages().value(0),
        (Delivered{game.nickMessages().value(0).buffer, QStringLiteral("bobby"),
                   QStringLiteral("NICK"), QStringLiteral("bobby")}),
        kWait);
    // Pairs to us under the new nick are ours; the answer to "/grwNICK" is the new nick.
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bobby"), QStringLiteral("GAME"),
                                    QStringLiteral("BSL")));
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    QCOMPARE(game.peerMessages().first().data, QStringLiteral("BSL"));
    QVERIFY(game.sendCommand(QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().size(), 2, kWait);
    QCOMPARE(game.nickMessages().value(1).data, QStringLiteral("bobby"));

    QVERIFY(bob.command(QStringLiteral("/nick bob")));
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().size(), 3, kWait);
    QCOMPARE(game.nickMessages().value(2).data, QStringLiteral("bob"));
}

// Pairs the game sends while bob is off IRC are kept and go out after he is back. The commands and
// the status text are parameters because they differ between clients.
void pairsWaitWhileDisconnected(NgircdPair &pair, ClientSide &bob, const QString &disconnect,
                                const QString &disconnectedStatus, const QString &reconnect)
{
    QVERIFY(bob.command(disconnect));
    // The lines must not be sent before the client is known to be offline, or they could go out
    // directly and not be queued.
    QTRY_VERIFY_WITH_TIMEOUT(bob.statusText().contains(disconnectedStatus), kWait);
    // Six lines make three pairs: "typed offline" completes the inner MESSAGE, START the outer
    // GAME, and MSC a GAME of its own. The status below therefore counts 3 waiting, in pairs and
    // not in lines.
    for (const QString &line :
         {QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRK MESSAGE"),
          QStringLiteral("/ctcp alice GRD typed offline"), QStringLiteral("/ctcp alice GRD START"),
          QStringLiteral("/ctcp alice GRK GAME"), QStringLiteral("/ctcp alice GRD MSC")})
        QVERIFY(bob.game.sendCommand(line));
    QTRY_VERIFY_WITH_TIMEOUT(
        bob.statusText().contains(QStringLiteral("queued pairs (waiting for IRC): 3")), kWait);
    QCOMPARE(pair.alice->game.peerMessages().size(), 0);

    // Forgets the NICK messages so far, so that the one looked for after the reconnect can come
    // from the new registration alone.
    bob.game.clear();
    QVERIFY(bob.command(reconnect));
    // Whole and in order, but that the moves, queued behind the chat, go ahead of it.
    QTRY_COMPARE_WITH_TIMEOUT(pair.alice->game.peerMessages().size(), 3, kWait);
    QCOMPARE(keysAndData(pair.alice->game.peerMessages()),
             (QStringList{QStringLiteral("GAME START"), QStringLiteral("GAME MSC"),
                          QStringLiteral("MESSAGE typed offline")}));
    for (const Delivered &d : pair.alice->game.peerMessages())
        QCOMPARE(d.nick, QStringLiteral("bob"));
    // Registering again told the game its nick.
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.nickMessages().value(0).data, QStringLiteral("bob"), kWait);
    QVERIFY(bob.statusText().contains(QStringLiteral("queued pairs (waiting for IRC): 0")));
}

// carol sends raw CTCP lines, whole and broken ones, and the game must get the three good pairs
// and nothing else. formatCodes are further codes to expect unchanged in the report; latin1Data is
// the text this client makes of the Latin-1 bytes.
void strangersLinesAreDroppedVisibly(RawIrcClient &carol, ClientSide &bob,
                                     const QByteArray &formatCodes, const QString &latin1Data,
                                     const std::function<void()> &afterKey)
{
    StandinGame &game = bob.game;
    // Half a message with colour codes in its key, replaced by a newer key: the report shows
    // the codes, it lets the client colour nothing.
    carol.sendLine("PRIVMSG bob :\x01GRK \x03"
                   "4RED\x02\x1b[2J" +
                   formatCodes + "\x01");
    // The newer key takes the place of the unfinished one, which is what brings up the report
    // waited for below.
    carol.sendLine("PRIVMSG bob :\x01GRK GAME\x01");
    QVERIFY(bob.waitForShown(QStringLiteral("key \\x034RED\\x02\\x1b[2J") +
                                 QString::fromUtf8(formatCodes) + QStringLiteral(" from carol!"),
                             kWait));
    // Runs between carol's key and her data, where a caller can let another peer send something.
    // carol's pair must still come out whole.
    if (afterKey) {
        afterKey();
        if (QTest::currentTestFailed())
            return;
    }
    // A data line from another source than the key's (alice's key, carol's data) pairs nothing.
    carol.sendLine("PRIVMSG bob :\x01GRD from carol\x01");
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    QCOMPARE(game.peerMessages().first(),
             (Delivered{game.peerMessages().first().buffer, QStringLiteral("carol"),
                        QStringLiteral("GAME"), QStringLiteral("from carol")}));
    // Another client's Latin-1, as this client lets the script read it.
    carol.sendLine("PRIVMSG bob :\x01GRK MESSAGE\x01");
    // The literal is split because a hex escape takes in every hex digit that follows: in one
    // piece, the e would be read as part of \xdf.
    carol.sendLine("PRIVMSG bob :\x01GRD Gr\xfc\xdf"
                   "e\x01");
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 2, kWait);
    QCOMPARE(game.peerMessages().last().data, latin1Data);
    // The key before it was used up by the last data line, so this one has no key and is reported.
    carol.sendLine("PRIVMSG bob :\x01GRD lone\x01");
    QVERIFY(bob.waitForShown(QStringLiteral("data from carol!"), kWait));
    // A peer's key NICK never reaches the game.
    carol.sendLine("PRIVMSG bob :\x01GRK NICK\x01");
    carol.sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(bob.waitForShown(QStringLiteral("NICK from carol refused"), kWait));
    // A session request shows one short line, said before the request is delivered, whose
    // pokes may still be on their way.
    carol.sendLine("PRIVMSG bob :\x01GRK REQUESTS\x01");
    carol.sendLine("PRIVMSG bob :\x01GRD carol\x01");
    QVERIFY(bob.waitForShown(QStringLiteral("gridwick: carol asks for a game session"), kWait));
    // Compares the whole list, so the lone data and the refused NICK pair must have left no trace
    // in it.
    QTRY_COMPARE_WITH_TIMEOUT(
        keysAndData(game.peerMessages()),
        (QStringList{QStringLiteral("GAME from carol"), QStringLiteral("MESSAGE ") + latin1Data,
                     QStringLiteral("REQUESTS carol")}),
        kWait);
    // The game takes a NICK message as word of its own nick. carol's NICK would stand here if it
    // had passed.
    QVERIFY(game.nickMessages().isEmpty());
}

// The door is set to one nick, which makes the script watch that user. When he leaves IRC, the
// game is told with an ENDS message, though he sent none.
void partnerWhoLeavesEndsTheSession(NgircdPair &pair, ClientSide &bob)
{
    StandinGame &game = bob.game;
    RawIrcClient dave(QStringLiteral("dave"));
    QString error;
    QVERIFY2(dave.connectAndRegister(pair.server->port(), &error), qPrintable(error));
    QVERIFY(game.sendCommand(QStringLiteral("/%grwdoor = dave")));
    // dave has to be seen on IRC before he quits; his leaving is noticed as a change from that
    // state.
    QTRY_VERIFY_WITH_TIMEOUT(
        bob.statusText().contains(QStringLiteral("partner watch: dave (on IRC)")), kWait);
    QCOMPARE(game.peerMessages().size(), 0);
    // Nothing had been delivered up to here, so the message counted below follows from his
    // quitting.
    dave.quit();
    // Asked every 30 s: the partner's ENDS comes within that.
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, 60000);
    // The message carries dave as its nick and as its data, just as if he had ended the session
    // himself.
    QCOMPARE(game.peerMessages().first(),
             (Delivered{game.peerMessages().first().buffer, QStringLiteral("dave"),
                        QStringLiteral("ENDS"), QStringLiteral("dave")}));
    QVERIFY(bob.shown().contains(QStringLiteral("gridwick: dave has left IRC")));
    // The client showed none of the server's answers about dave (ISON's 303 names him).
    QVERIFY(!clientsOwn(bob.shown()).contains(QStringLiteral("dave")));
}

// The first chat line goes out at once, while the second and third still wait for their turn. The
// move is sent last but passes those two, and the chat lines keep their order among themselves.
void moveGoesAheadOfQueuedChat(NgircdPair &pair, StandinGame &bob)
{
    for (int i = 1; i <= 3; ++i)
        QVERIFY(sendPair(bob, QStringLiteral("alice"), QStringLiteral("MESSAGE"),
                         QStringLiteral("chat %1").arg(i)));
    QVERIFY(sendPair(bob, QStringLiteral("alice"), QStringLiteral("GAME"), QStringLiteral("MSC")));
    QTRY_COMPARE_WITH_TIMEOUT(pair.alice->game.peerMessages().size(), 4, kWait);
    QCOMPARE(keysAndData(pair.alice->game.peerMessages()),
             (QStringList{QStringLiteral("MESSAGE chat 1"), QStringLiteral("GAME MSC"),
                          QStringLiteral("MESSAGE chat 2"), QStringLiteral("MESSAGE chat 3")}));
}

// Belongs at the end of a run, because it looks through all that the client has shown since its
// start. The words it looks for are the CTCP's own and data that other checks have sent.
void gameCtcpsNeverShow(NgircdPair &pair, RawIrcClient &carol, ClientSide &bob)
{
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("MESSAGE"),
                                    QStringLiteral("last one")));
    QTRY_COMPARE_WITH_TIMEOUT(bob.game.peerMessages().size(), 1, kWait);
    // A plain line from carol after every CTCP of this run: once it shows, anything the game's
    // CTCPs made the client show would show before it.
    const QString plain = QStringLiteral("a plain line from carol");
    carol.sendLine("PRIVMSG bob :" + plain.toUtf8());
    QTRY_VERIFY_WITH_TIMEOUT(bob.shown().contains(plain), kWait);
    // The script's reports may well name these words, so they are taken out before the search.
    const QString shown = clientsOwn(bob.shown());
    // Shows that the filtered text is not empty; without it, the words below could be missing for
    // want of any text.
    QVERIFY(shown.contains(plain));
    for (const QString &word :
         {QStringLiteral("GRK"), QStringLiteral("GRD"), QStringLiteral("CTCP"),
          QStringLiteral("typed meanwhile"), QStringLiteral("hello there"),
          QStringLiteral("last one"), QStringLiteral("sentinel")})
        QVERIFY2(!shown.contains(word), qPrintable(word));
    // No CTCP reply reached anyone: carol would see a NOTICE.
    for (const QByteArray &line : carol.lines())
        QVERIFY2(!line.contains("NOTICE carol"), line.constData());
    QVERIFY(!pair.alice->irc.errText().contains(QStringLiteral("NOTICE")));
}

// The script is told to serve a name the game itself holds, must refuse, and is then put back on
// its usual service so that the game can link again.
void refusesAServiceAlreadyServed(ClientSide &bob, const QString &serviceCommand)
{
    StandinGame &game = bob.game;
    // "Grw32" is the stand-in game's own service in this login: the script must not take it.
    QVERIFY(bob.command(serviceCommand + QStringLiteral(" Grw32")));
    // The refusal is shown first; the status is then read once, without a wait, so this order
    // matters.
    QVERIFY(bob.waitForShown(
        QStringLiteral("cannot serve the game's link: service Grw32 is already served"), kWait));
    QVERIFY(bob.statusText().contains(QStringLiteral("link: not serving Grw32: service Grw32 is "
                                                     "already served (another gridwick-irc or "
                                                     "gridwick script in this login)")));
    // The game's own service still answers: the refused start removed nothing.
    QString error;
    // Opens a conversation in the same link namespace as the game. It succeeds just when the
    // game's service is still there to answer.
    gwlink::LinkClient probe(bob.scope.linkNamespace());
    QVERIFY2(probe.open(QStringLiteral("Grw32"), QStringLiteral("BOARD"), &error),
             qPrintable(error));

    QVERIFY(bob.command(serviceCommand + QStringLiteral(" mIRC")));
    // The game's old conversation went with the old server; its next poke links again.
    QVERIFY(answeredOnceLinked(game, QStringLiteral("/grwNICK")));
    // The lines sent before the link was up were not acknowledged, so a single answer is expected.
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().size(), 1, kWait);
    QCOMPARE(game.nickMessages().first().data, QStringLiteral("bob"));
}

// The socket file stands for the served link: it must go when the script is unloaded and come back
// when it is loaded. bob stays on IRC all the while.
void unloadRemovesTheSocketAndLoadServes(NgircdPair &pair, ClientSide &bob, const QString &unload,
                                         const QString &load)
{
    StandinGame &game = bob.game;
    const QString socket = bob.scope.runtimeDir() + QStringLiteral("/gridwick-link/mirc");
    QVERIFY(QFileInfo::exists(socket));
    QVERIFY(bob.command(unload));
    // The old file has to be gone before the script is loaded, or the wait for the new one could
    // end on the old.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(socket), kWait);
    QVERIFY(bob.command(load));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), kWait);
    // The file's return does not yet mean that the game is linked, so its line is repeated until
    // acknowledged.
    QVERIFY(answeredOnceLinked(game, QStringLiteral("/grwNICK")));
    QTRY_COMPARE_WITH_TIMEOUT(game.nickMessages().value(0).data, QStringLiteral("bob"), kWait);
    // Loaded while connected, it plays at once.
    QVERIFY(pair.alice->sendMessage(QStringLiteral("bob"), QStringLiteral("GAME"),
                                    QStringLiteral("MSR")));
    QTRY_COMPARE_WITH_TIMEOUT(game.peerMessages().size(), 1, kWait);
    QCOMPARE(game.peerMessages().first().data, QStringLiteral("MSR"));
}

} // namespace testsupport::clientchecks
