// The test vectors every companion shares (tests/vectors/companion_vectors.json), run through
// gridwick-irc's pure layers the way its bridge runs them: the command line parser, the
// outbound pairer and the inbound pairing and delivery. The same file is run by the WeeChat,
// irssi and HexChat scripts' tests, so all four agree on splitting, pairing, refusals, the
// door and NICK. Each words its own status lines; here they are read as the vectors' codes.

#include "companion/proto/ctcp.h"
#include "companion/proto/game_command.h"
#include "companion/proto/inbound.h"
#include "companion/proto/irc_message.h"
#include "companion/proto/outbound.h"
#include "link/printable.h"
#include "support/test_main.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <variant>

namespace {

// Reads the shared vectors once and runs each of their four sections as a data-driven test against
// the parser, the pairer and the inbound side. What the code under test returns is first turned
// into JSON events (send, deliver, refused, drop) and then compared with the JSON that the vectors
// expect. Free-text reasons go through codeOf, and wire lines are parsed back by wireCtcp, so the
// comparison covers what would really be sent. In the outbound and inbound tests the steps of a
// case share one Pairer or Inbound and must run in order, since a later step depends on what
// earlier ones left held.
const QJsonObject &vectors()
{
    static const QJsonObject doc = [] {
        QFile file(QStringLiteral(GRIDWICK_VECTORS));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", GRIDWICK_VECTORS);
        QJsonParseError error;
        const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &error);
        // A null document means that the text did not parse. The run is aborted here, because an
        // empty object would merely leave the data functions without rows.
        if (json.isNull())
            qFatal("%s: %s", GRIDWICK_VECTORS, qPrintable(error.errorString()));
        return json.object();
    }();
    return doc;
}

// gridwick-irc's status lines, by what they say, as the vectors' codes.
QString codeOf(const QString &reason)
{
    // The first entry whose words occur in the reason wins, so the order matters: "\x01 in the
    // CTCP word" has to stand before the shorter "\x01 in the ", or a bad word would come out as
    // soh-text instead of soh-word. Several wordings may share a code, as the two for lone-data
    // do. A reworded status line in the program needs its entry changed here.
    static const QList<std::pair<QLatin1String, QLatin1String>> table = {
        {QLatin1String("CR in the command line"), QLatin1String("cr")},
        {QLatin1String("LF in the command line"), QLatin1String("lf")},
        {QLatin1String("NUL in the command line"), QLatin1String("nul")},
        {QLatin1String("no nick to send the CTCP to"), QLatin1String("no-nick")},
        {QLatin1String("not a valid nick"), QLatin1String("bad-nick")},
        {QLatin1String("no CTCP word for"), QLatin1String("no-word")},
        {QLatin1String("empty CTCP word for"), QLatin1String("empty-word")},
        {QLatin1String("\\x01 in the CTCP word"), QLatin1String("soh-word")},
        {QLatin1String("\\x01 in the "), QLatin1String("soh-text")},
        {QLatin1String("never got its data line"), QLatin1String("held-overflow")},
        {QLatin1String("key line to "), QLatin1String("key-too-long")},
        {QLatin1String("without its key line"), QLatin1String("lone-data")},
        {QLatin1String("of a refused key line"), QLatin1String("refused-key-data")},
        {QLatin1String("fit in one line"), QLatin1String("data-too-long")},
        {QLatin1String("too long: not sent"), QLatin1String("data-too-long")},
        {QLatin1String("dropped: the game has gone"), QLatin1String("door-closed")},
        {QLatin1String("its data line was refused"), QLatin1String("key-dropped")},
        {QLatin1String("forgotten: no data for it"), QLatin1String("expired-key")},
        {QLatin1String("replaced by a newer one"), QLatin1String("replaced-key")},
        {QLatin1String("without a key: dropped"), QLatin1String("lone-data")},
        {QLatin1String("not a user's nick"), QLatin1String("not-a-user")},
        {QLatin1String("key NICK from"), QLatin1String("peer-nick")},
        {QLatin1String("door closed"), QLatin1String("door-closed")},
        {QLatin1String("did not take message"), QLatin1String("not-taken")},
    };
    for (const auto &[words, code] : table) {
        if (reason.contains(words))
            return code;
    }
    // Wording that no entry knows is kept whole behind "? ", so the failed comparison shows the
    // new text. As this is not among kRefusals, it comes out as a drop.
    return QStringLiteral("? ") + reason;
}

// The codes for a command line that was turned down itself. reasonEvent files every other code
// under "drop", so a new refusal code must be added both here and in the table of codeOf.
const QStringList kRefusals = {QStringLiteral("cr"),         QStringLiteral("lf"),
                               QStringLiteral("nul"),        QStringLiteral("no-nick"),
                               QStringLiteral("bad-nick"),   QStringLiteral("no-word"),
                               QStringLiteral("empty-word"), QStringLiteral("soh-word"),
                               QStringLiteral("soh-text"),   QStringLiteral("unknown")};

QJsonObject reasonEvent(const QString &reason)
{
    const QString code = codeOf(reason);
    return {{kRefusals.contains(code) ? QStringLiteral("refused") : QStringLiteral("drop"), code}};
}

// Keeps "no rest at all" (JSON null) apart from "an empty rest" (""). The vectors tell the two
// apart, and so does the wire form.
QJsonValue optional(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// "PRIVMSG target :\x01WORD REST\x01\r\n" -> (target, word, rest or nothing); the rest as on
// the wire, so that "\x01GRD\x01" (no blank) and "\x01GRD \x01" (empty) stay apart.
struct WireCtcp
{
    QString target;
    QString word;
    std::optional<QString> rest;
};

// Undoes the wire form of one line. The two bytes chopped off are CR LF, and the first and last
// characters of the text are the \x01 marks. For "\x01GRD a b\x01" the body is "GRD a b" with its
// first blank at 3, which gives the word "GRD" and the rest "a b"; later blanks stay in the rest.
// A line that is not a PRIVMSG with two parameters aborts the run.
WireCtcp wireCtcp(const QByteArray &line)
{
    const std::optional<irc::Message> m = irc::parseLine(line.chopped(2));
    if (!m || m->command != QLatin1String("PRIVMSG") || m->params.size() != 2)
        qFatal("not a PRIVMSG: %s", line.constData());
    QString body = m->params[1].mid(1);
    body.chop(1);
    const qsizetype blank = body.indexOf(u' ');
    if (blank < 0)
        return {m->params[0], body, std::nullopt};
    return {m->params[0], body.left(blank), body.mid(blank + 1)};
}

// A unit with an empty key is a single CTCP, read from the first line of its first group.
// Otherwise each group is one GRK line followed by its GRD line, and a text split into three
// pieces gives three groups and so three pairs.
QJsonObject unitEvent(const outbound::Unit &unit)
{
    if (unit.key.isEmpty()) {
        const WireCtcp c = wireCtcp(unit.groups.first().first());
        return {{QStringLiteral("send"), c.target},
                {QStringLiteral("ctcp"), QJsonArray{c.word, optional(c.rest)}}};
    }
    QJsonArray pairs;
    for (const QList<QByteArray> &group : unit.groups) {
        const WireCtcp key = wireCtcp(group[0]);
        const WireCtcp data = wireCtcp(group[1]);
        if (key.word != QLatin1String("GRK") || data.word != QLatin1String("GRD"))
            qFatal("not a pair");
        pairs.append(QJsonArray{optional(key.rest), optional(data.rest)});
    }
    return {{QStringLiteral("send"), unit.target}, {QStringLiteral("pairs"), pairs}};
}

// Keeps the order of the actions, which the vectors check too. An action that is not a Deliver has
// to be a Drop: std::get throws on any other alternative, so a new kind of action needs a branch
// here.
QJsonArray events(const QList<inbound::Action> &actions)
{
    QJsonArray out;
    for (const inbound::Action &action : actions) {
        if (const auto *d = std::get_if<inbound::Deliver>(&action))
            out.append(QJsonObject{{QStringLiteral("deliver"), d->buffer},
                                   {QStringLiteral("nick"), d->message.nick},
                                   {QStringLiteral("key"), d->message.key},
                                   {QStringLiteral("data"), d->message.data}});
        else
            out.append(reasonEvent(std::get<inbound::Drop>(action).reason));
    }
    return out;
}

// A limit that the case leaves out takes the default given here, so a case without a "limits"
// object runs with 30, 10 and 63 bytes.
outbound::RelayLimits limitsOf(const QJsonObject &given)
{
    outbound::RelayLimits limits;
    limits.nickBytes = given.value(QStringLiteral("nick")).toInt(30);
    limits.userBytes = given.value(QStringLiteral("user")).toInt(10);
    limits.hostBytes = given.value(QStringLiteral("host")).toInt(63);
    return limits;
}

// One command line as the bridge runs it (GameBridge::execute), for what goes on IRC.
QJsonArray runLine(outbound::Pairer &pairer, const QString &line)
{
    QJsonArray out;
    const gamecmd::Command command = gamecmd::parse(line);
    if (const auto *c = std::get_if<gamecmd::Ctcp>(&command)) {
        const outbound::Result result = pairer.add(*c);
        // Drops come before the unit, in the order in which the vectors list them: what this line
        // pushed out first, then what it sends.
        for (const QString &why : result.dropped)
            out.append(reasonEvent(why));
        if (result.unit)
            out.append(unitEvent(*result.unit));
    } else if (const auto *door = std::get_if<gamecmd::SetDoor>(&command)) {
        // Only a closed door touches the outbound side, where the keys still held are given up. An
        // open door, like a NICK query, leaves the event list empty.
        if (door->closed()) {
            for (const QString &why : pairer.discardHeld(QStringLiteral("the game has gone")))
                out.append(reasonEvent(why));
        }
    } else if (const auto *refused = std::get_if<gamecmd::Refused>(&command)) {
        out.append(reasonEvent(refused->reason));
        // The refusal itself is reported first, then whatever the pairer gives up because of it.
        // The pairer has to hear of the refused word, as a refused key or data line changes what
        // happens to its partner. Without a target there is no nick whose state could change.
        if (!refused->target.isEmpty()) {
            for (const QString &why : pairer.refuse(refused->target, refused->word))
                out.append(reasonEvent(why));
        }
    } else if (std::holds_alternative<gamecmd::Unknown>(command)) {
        out.append(QJsonObject{{QStringLiteral("refused"), QStringLiteral("unknown")}});
    }
    return out;
}

// QJsonDocument holds only an object or an array, so the value is wrapped in an array to let
// strings and null be printed as well: null shows as [null]. QJsonObject keeps its keys sorted, so
// equal objects give equal text whatever order they were filled in.
QString show(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

} // namespace

// QtTest joins each slot to its _data partner by name, so the two have to be renamed together.
class TstCompanionVectors : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commandLines_data();
    void commandLines();
    void outbound_data();
    void outbound();
    void split_data();
    void split();
    void inbound_data();
    void inbound();
};

void TstCompanionVectors::commandLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QJsonObject>("expect");
    for (const QJsonValue &c : vectors().value(QStringLiteral("command_lines")).toArray()) {
        const QJsonObject row = c.toObject();
        const QString line = row.value(QStringLiteral("line")).toString();
        // A row name is a C string, which a raw NUL would cut short, so the name is made from the
        // printable form while the test still gets the raw line.
        QTest::newRow(qPrintable(printable(line)))
            << line << row.value(QStringLiteral("expect")).toObject();
    }
}

void TstCompanionVectors::commandLines()
{
    QFETCH(QString, line);
    QFETCH(QJsonObject, expect);
    const gamecmd::Command command = gamecmd::parse(line);
    QJsonObject got;
    if (const auto *c = std::get_if<gamecmd::Ctcp>(&command))
        got = {{QStringLiteral("kind"), QStringLiteral("ctcp")},
               {QStringLiteral("nick"), c->nick},
               {QStringLiteral("word"), c->word},
               {QStringLiteral("rest"), optional(c->rest)}};
    else if (std::holds_alternative<gamecmd::NickQuery>(command))
        got = {{QStringLiteral("kind"), QStringLiteral("nick")}};
    else if (const auto *door = std::get_if<gamecmd::SetDoor>(&command))
        got = {{QStringLiteral("kind"), QStringLiteral("door")},
               {QStringLiteral("value"), door->value}};
    else if (const auto *refused = std::get_if<gamecmd::Refused>(&command))
        got = {{QStringLiteral("kind"), QStringLiteral("refused")},
               {QStringLiteral("code"), codeOf(refused->reason)},
               {QStringLiteral("target"), refused->target},
               {QStringLiteral("word"), refused->word}};
    else
        got = {{QStringLiteral("kind"), QStringLiteral("unknown")}};
    // Compared as text so that a mismatch prints both sides in full. A refusal is checked with its
    // target and word too, because runLine hands these on to the pairer.
    QCOMPARE(show(got), show(expect));
}

void TstCompanionVectors::outbound_data()
{
    QTest::addColumn<QJsonObject>("testCase");
    for (const QJsonValue &c : vectors().value(QStringLiteral("outbound")).toArray())
        QTest::newRow(qPrintable(c.toObject().value(QStringLiteral("name")).toString()))
            << c.toObject();
}

void TstCompanionVectors::outbound()
{
    QFETCH(QJsonObject, testCase);
    // One pairer serves all steps of the case, so a key held in one step can meet its data in a
    // later one. The slot has the same name as the namespace, but before :: only namespaces and
    // types are looked up, so outbound::Pairer still means the namespace.
    outbound::Pairer pairer(limitsOf(testCase.value(QStringLiteral("limits")).toObject()));
    int i = 0;
    for (const QJsonValue &s : testCase.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = s.toObject();
        ++i;
        const QJsonArray got = runLine(pairer, step.value(QStringLiteral("line")).toString());
        // The first wrong step ends the case, since the steps after it would start from a wrong
        // state. Both JSON texts go into one arg() call, so that a "%3" inside the first is not
        // taken for a placeholder.
        QVERIFY2(got == step.value(QStringLiteral("expect")).toArray(),
                 qPrintable(QStringLiteral("step %1: %2, not %3")
                                .arg(i)
                                .arg(show(got), show(step.value(QStringLiteral("expect"))))));
    }
}

void TstCompanionVectors::split_data()
{
    QTest::addColumn<QJsonObject>("testCase");
    for (const QJsonValue &c : vectors().value(QStringLiteral("split")).toArray())
        QTest::newRow(qPrintable(c.toObject().value(QStringLiteral("name")).toString()))
            << c.toObject();
}

void TstCompanionVectors::split()
{
    QFETCH(QJsonObject, testCase);
    const outbound::RelayLimits limits =
        limitsOf(testCase.value(QStringLiteral("limits")).toObject());
    const int budget = testCase.value(QStringLiteral("budget")).toInt();
    // The budget is checked by itself first, so a wrong sum shows up here and not as pieces cut in
    // odd places.
    QCOMPARE(outbound::maxCtcpTextBytes(limits, QStringLiteral("bob"), QStringLiteral("GRD")),
             budget);
    outbound::Pairer pairer(limits);
    // The key goes first so that the data line has something to pair with. The result is not
    // looked at, as only the events of the data line count below.
    runLine(pairer, QStringLiteral("/ctcp bob GRK MESSAGE"));
    const QJsonArray got = runLine(pairer, QStringLiteral("/ctcp bob GRD ") +
                                               testCase.value(QStringLiteral("text")).toString());
    QCOMPARE(got.size(), 1);
    QJsonArray pieces;
    for (const QJsonValue &pair : got[0].toObject().value(QStringLiteral("pairs")).toArray()) {
        QCOMPARE(pair.toArray()[0].toString(), QStringLiteral("MESSAGE"));
        // The budget counts UTF-8 bytes, not characters: "é" takes two. Each piece has to fit, and
        // each carries the same key again.
        QVERIFY(pair.toArray()[1].toString().toUtf8().size() <= budget);
        pieces.append(pair.toArray()[1]);
    }
    QCOMPARE(show(pieces), show(testCase.value(QStringLiteral("pieces"))));
}

void TstCompanionVectors::inbound_data()
{
    QTest::addColumn<QJsonObject>("testCase");
    for (const QJsonValue &c : vectors().value(QStringLiteral("inbound")).toArray())
        QTest::newRow(qPrintable(c.toObject().value(QStringLiteral("name")).toString()))
            << c.toObject();
}

void TstCompanionVectors::inbound()
{
    QFETCH(QJsonObject, testCase);
    // A clock that moves only when a step says so, which lets expiry be tested without waiting.
    // The lambda refers to this variable, so it has to be declared before the Inbound and outlive
    // it.
    qint64 now = 1000000;
    inbound::Inbound in([&now] { return now; });
    const QString own = testCase.value(QStringLiteral("own_nick")).toString();
    const int nickLen = testCase.value(QStringLiteral("nicklen")).toInt();
    int i = 0;
    for (const QJsonValue &s : testCase.value(QStringLiteral("steps")).toArray()) {
        const QJsonObject step = s.toObject();
        ++i;
        QList<inbound::Action> actions;
        if (step.contains(QStringLiteral("line")) || step.contains(QStringLiteral("bytes"))) {
            // JSON text cannot hold bytes that are not valid UTF-8, so "bytes" gives one character
            // per byte: U+00FF becomes the single byte FF, where "line" would make it C3 BF.
            const QByteArray raw = step.contains(QStringLiteral("line"))
                                       ? step.value(QStringLiteral("line")).toString().toUtf8()
                                       : step.value(QStringLiteral("bytes")).toString().toLatin1();
            // As the IRC client hands a request on: CTCP in a PRIVMSG to our own nick.
            const std::optional<irc::Message> m = irc::parseLine(raw);
            // Nicks are folded before they are compared, so another spelling in upper or lower
            // case still counts as ours. Anything that fails this test, or is no CTCP, gives no
            // actions, and the step must then expect an empty list.
            if (m && m->command == QLatin1String("PRIVMSG") && m->params.size() >= 2 &&
                irc::foldNick(m->params[0]) == irc::foldNick(own)) {
                if (const std::optional<ctcp::Request> request = ctcp::parse(m->params[1]))
                    actions = in.ctcpReceived(m->source, *request, nickLen);
            }
        } else if (step.contains(QStringLiteral("after_ms"))) {
            // Moving the clock yields no actions by itself; what has expired can only show in a
            // later step.
            now += step.value(QStringLiteral("after_ms")).toInteger();
        } else if (step.contains(QStringLiteral("game"))) {
            const gamecmd::Command command =
                gamecmd::parse(step.value(QStringLiteral("game")).toString());
            // Only the two commands that concern the inbound side are acted on here; any other
            // game line leaves the actions empty.
            if (std::holds_alternative<gamecmd::NickQuery>(command))
                actions = in.nickAnswer(own);
            else if (const auto *door = std::get_if<gamecmd::SetDoor>(&command))
                actions = in.setDoor(door->value);
        } else if (step.contains(QStringLiteral("taken"))) {
            actions = in.taken(step.value(QStringLiteral("taken")).toInt());
        } else if (step.contains(QStringLiteral("acked"))) {
            actions = in.acked(step.value(QStringLiteral("acked")).toInt());
        } else if (step.contains(QStringLiteral("failed"))) {
            actions = in.failed(step.value(QStringLiteral("failed")).toInt());
        } else {
            // Without this, a misspelt step whose expected list is empty would pass without
            // testing anything.
            QFAIL(qPrintable(QStringLiteral("step %1 of no known kind").arg(i)));
        }
        const QJsonArray got = events(actions);
        QVERIFY2(got == step.value(QStringLiteral("expect")).toArray(),
                 qPrintable(QStringLiteral("step %1: %2, not %3")
                                .arg(i)
                                .arg(show(got), show(step.value(QStringLiteral("expect"))))));
    }
}

// A Q_OBJECT class defined in a .cpp needs its moc output included after the class, or its
// meta-object code would not be built.
GRIDWICK_TEST_GUILESS_MAIN(TstCompanionVectors)
#include "tst_companion_vectors.moc"
