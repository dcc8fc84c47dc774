/*
 * Starts the real game as a child process and drives it by text commands and queries over a link
 * channel, then pairs two such games through an IRC server. A query is poked to the game and its
 * answer is read back as a separate "result" request; an action is first sent as a "check" query
 * and then poked without reading a result. DrivenGame keeps the process, its folder, its collected
 * output and the channel; GamePlayer adds an IRC client in the same login scope, and TwoPlayers
 * joins two players to one server. The order of start-up matters: server, IRC client, game,
 * start-up dialog, then sessions.
 */
#include "support/driven_game.h"

#include "support/driven_checks.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>

namespace testsupport {

namespace {

// This pair must stay equal to ControlService::kService and kTopic, since the client finds the
// game's channel by these two strings.
const QString kControlService = QStringLiteral("GridwickControl");
const QString kControlTopic = QStringLiteral("control");

// Undoes the escapes that let a field hold tabs and line breaks: the four characters a, backslash,
// t, b become a, tab, b. A backslash before another character just yields that character, so a
// doubled backslash becomes one.
QString unescaped(const QString &field)
{
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field[i];
        // A backslash at the very end has nothing to escape and is kept, which also keeps the read
        // of the next character inside the string.
        if (c != QLatin1Char('\\') || i + 1 == field.size()) {
            out += c;
            continue;
        }
        // Stepping i past the escaped character stops it from being read again: two backslashes
        // and a t give one backslash and a t, not a tab.
        const QChar next = field[++i];
        if (next == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (next == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (next == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else
            out += next;
    }
    return out;
}

// Splitting has to come before unescaping, or a tab inside a field would be taken for a separator.
// An empty record gives one empty field, not an empty list.
QStringList fields(const QString &record)
{
    QStringList out;
    const QStringList raw = record.split(QLatin1Char('\t'));
    for (const QString &f : raw)
        out << unescaped(f);
    return out;
}

} // namespace

// The runtime folder and the link namespace come from the same scope: the child gets the first in
// its environment and m_control looks for it in the second.
DrivenGame::DrivenGame(const LinkScope &scope)
    : m_runtimeDir(scope.runtimeDir()),
      m_folder(QDir::tempPath() + QStringLiteral("/gw-game-XXXXXX")),
      m_control(scope.linkNamespace())
{
}

DrivenGame::~DrivenGame()
{
    m_control.close();
    kill();
    // m_output goes before the process object: nothing may append to it after this.
    if (m_process)
        m_process->disconnect();
}

// Needs a non-null error. Success means the control channel has answered, not just that the
// process exists.
bool DrivenGame::start(QString *error, const QByteArray &settings)
{
    if (!m_folder.isValid()) {
        *error = QStringLiteral("cannot create a working folder");
        return false;
    }
    // The file is closed at the end of this block, so the settings are on disk before the game is
    // launched. With empty settings no file is made.
    if (!settings.isEmpty()) {
        QFile file(m_folder.filePath(QStringLiteral("GRW.DAT")));
        if (!file.open(QIODevice::WriteOnly) || file.write(settings) != settings.size()) {
            *error = QStringLiteral("cannot write GRW.DAT");
            return false;
        }
    }
    m_process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // One locale on every machine, so that a test can rebuild the log's date-time text.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(m_folder.path());
    // Both streams arrive in one pipe, so a single readAll collects stdout and stderr.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // As a game started from a terminal has them, whatever the test runner ignores.
    m_process->setChildProcessModifier([] {
        for (const int signo : {SIGINT, SIGTERM, SIGHUP})
            std::signal(signo, SIG_DFL);
    });
    // The lambda holds this, so the object must stay at its address while the process lives;
    // copying is deleted for the class.
    QObject::connect(m_process.get(), &QProcess::readyRead, m_process.get(),
                     [this] { m_output += m_process->readAll(); });
    m_process->start(binDir() + QLatin1Char('/') + m_program, QStringList());
    if (!m_process->waitForStarted(kLongWait)) {
        *error = QStringLiteral("cannot start %1: %2").arg(m_program, m_process->errorString());
        return false;
    }
    return openControl(error);
}

// Opening is retried until the game has its channel up. The wait also ends when the game exits, so
// a crash at start-up is reported at once with its output.
bool DrivenGame::openControl(QString *error)
{
    QString why;
    const bool open = waitFor(
        [&] { return !isRunning() || m_control.open(kControlService, kControlTopic, &why); });
    // The wait can end for two reasons, so isRunning is asked again to tell an open channel from a
    // dead game.
    if (open && isRunning())
        return true;
    *error = QStringLiteral("the game's control channel did not answer (%1)\n%2")
                 .arg(isRunning() ? why : QStringLiteral("the game ended"), output());
    return false;
}

// Leaves m_process null. From then on isRunning is false, waitForExit gives -1, kill and
// sendSignal do nothing, and output is empty, while commands and queries work as usual.
bool DrivenGame::attach(QString *error)
{
    QString why;
    if (waitFor([&] { return m_control.open(kControlService, kControlTopic, &why); }))
        return true;
    *error = QStringLiteral("the game's control channel did not answer (%1)").arg(why);
    return false;
}

// A process that is still starting counts as running.
bool DrivenGame::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

int DrivenGame::waitForExit(int timeoutMs)
{
    if (!m_process)
        return -1;
    const bool ended = waitFor([&] { return !isRunning(); }, timeoutMs);
    // The channel is closed even when the wait ran out, so later queries fail with "the control
    // channel is closed".
    m_control.close();
    if (!ended || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

// Does nothing once the game has ended, so the destructor can call it after waitForExit or an
// earlier kill.
void DrivenGame::kill()
{
    if (!isRunning())
        return;
    m_process->kill();
    m_process->waitForFinished(kLongWait);
}

bool DrivenGame::sendSignal(int signo)
{
    // The running check must come first: processId is 0 for an ended process, and ::kill with 0
    // would signal the test's own process group. The :: is needed because the member kill hides
    // the system call.
    return isRunning() && ::kill(pid_t(m_process->processId()), signo) == 0;
}

QString DrivenGame::output()
{
    // Keeps reading until 10 ms pass without new data or the game ends. The readyRead handler
    // appends during the wait, and the readAll below takes what is left, including the last words
    // of an ended game.
    if (m_process) {
        // What the pipe holds now, even when no event loop has run since it was written.
        while (isRunning() && m_process->waitForReadyRead(10)) {
        }
        m_output += m_process->readAll();
    }
    // Decoding the whole buffer at once keeps a UTF-8 character intact when its bytes came in two
    // reads.
    return QString::fromUtf8(m_output);
}

// A missing file and an empty one both come back as an empty array.
QByteArray DrivenGame::readFile(const QString &name) const
{
    QFile file(m_folder.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList DrivenGame::logLines() const
{
    const QString all = QString::fromUtf8(readFile(QStringLiteral("GRWLOG.TXT")));
    if (all.isEmpty())
        return {};
    // "a CR LF b CR LF" splits into "a", "b" and an empty piece. That last piece is taken off, and
    // it is empty exactly when the file ends in CR LF.
    QStringList lines = all.split(QStringLiteral("\r\n"));
    const QString last = lines.takeLast();
    // CR LF pairs are gone after the split, so a CR or LF still inside a line stood alone. The
    // whole text goes into the marker, to show in the failed comparison.
    for (const QString &line : std::as_const(lines)) {
        if (line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n')))
            return lines << QStringLiteral("<not CR LF lines: %1>").arg(all);
    }
    if (!last.isEmpty())
        lines << QStringLiteral("<not CR LF lines: %1>").arg(all);
    return lines;
}

// One round trip: poke the line, then request "result". The first character of the result tells
// the outcome: "=1" returns "1", and a bare "=" returns an empty string, which is a success and
// differs from nullopt. After another first character the rest is the reason.
std::optional<QString> DrivenGame::exchange(const QString &item, const QString &line,
                                            QString *error)
{
    QString why;
    if (!m_control.isOpen()) {
        why = QStringLiteral("the control channel is closed");
    } else if (m_control.poke(item, line, &why)) {
        if (const std::optional<QString> result =
                m_control.request(QStringLiteral("result"), &why)) {
            if (result->startsWith(QLatin1Char('=')))
                return result->mid(1);
            why = result->mid(1);
        }
    }
    if (error)
        *error = QStringLiteral("%1: %2").arg(line, why);
    return std::nullopt;
}

// click("MNU_SCORE") pokes "check click MNU_SCORE" to "ask" and reads the verdict, then pokes
// "click MNU_SCORE" to "do". True means the second poke was accepted; its effect may still be to
// come.
bool DrivenGame::command(const QString &line, QString *error)
{
    // Checked first: the command itself may end the game before it could answer.
    if (!exchange(QStringLiteral("ask"), QStringLiteral("check ") + line, error))
        return false;
    QString why;
    if (m_control.poke(QStringLiteral("do"), line, &why))
        return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(line, why);
    return false;
}

bool DrivenGame::click(const QString &name, QString *error)
{
    return command(QStringLiteral("click ") + name, error);
}

bool DrivenGame::type(const QString &name, const QString &text, QString *error)
{
    // Both values go in with one arg call, so a "%1" or "%2" typed as text is sent unchanged.
    return command(QStringLiteral("type %1 %2").arg(name, text), error);
}

bool DrivenGame::key(const QString &name, const QString &keys, QString *error)
{
    return command(QStringLiteral("key %1 %2").arg(name, keys), error);
}

bool DrivenGame::close(const QString &name, QString *error)
{
    return command(QStringLiteral("close ") + name, error);
}

bool DrivenGame::dismiss(const QString &title, QString *error)
{
    // Without a title the bare word is sent, with no trailing space.
    return command(title.isEmpty() ? QStringLiteral("dismiss") : QStringLiteral("dismiss ") + title,
                   error);
}

std::optional<QString> DrivenGame::ask(const QString &query, QString *error)
{
    return exchange(QStringLiteral("ask"), query, error);
}

QString DrivenGame::text(const QString &name)
{
    QString why;
    const std::optional<QString> value = ask(QStringLiteral("text ") + name, &why);
    return value ? *value : QStringLiteral("<error: %1>").arg(why);
}

// A failed query also gives false, because an empty optional equals no string. To tell a disabled
// widget from an unreadable one, use enabledStates; checked and exists have the same limit.
bool DrivenGame::enabled(const QString &name)
{
    return ask(QStringLiteral("enabled ") + name) == QStringLiteral("1");
}

bool DrivenGame::checked(const QString &name)
{
    return ask(QStringLiteral("checked ") + name) == QStringLiteral("1");
}

bool DrivenGame::exists(const QString &name)
{
    return ask(QStringLiteral("exists ") + name) == QStringLiteral("1");
}

QString DrivenGame::enabledStates(const QStringList &names)
{
    QStringList states;
    for (const QString &name : names) {
        QString why;
        const std::optional<QString> value = ask(QStringLiteral("enabled ") + name, &why);
        // A failed query leaves its reason in angle brackets in the widget's place, so the others
        // can still be compared.
        states << name + QLatin1Char('=') + (value ? *value : QStringLiteral("<%1>").arg(why));
    }
    return states.join(QLatin1Char(' '));
}

// Records are separated by raw line breaks and fields by tabs; a line break within a field comes
// escaped, so splitting first is right. A failed query gives an empty list, the same as no
// windows.
QList<WindowInfo> DrivenGame::windows()
{
    QList<WindowInfo> out;
    const std::optional<QString> all = ask(QStringLiteral("windows"));
    if (!all || all->isEmpty())
        return out;
    const QStringList records = all->split(QLatin1Char('\n'));
    for (const QString &record : records) {
        const QStringList f = fields(record);
        // The order is name, class, title, modal flag, text. A record without exactly five fields
        // is dropped.
        if (f.size() == 5)
            out << WindowInfo{f[0], f[1], f[2], f[3] == QLatin1String("1"), f[4]};
    }
    return out;
}

bool DrivenGame::windowVisible(const QString &objectName)
{
    const QList<WindowInfo> all = windows();
    return std::any_of(all.begin(), all.end(),
                       [&](const WindowInfo &w) { return w.name == objectName; });
}

QList<WindowInfo> DrivenGame::messageBoxes()
{
    QList<WindowInfo> boxes;
    const QList<WindowInfo> all = windows();
    for (const WindowInfo &w : all) {
        if (w.className == QLatin1String("QMessageBox"))
            boxes << w;
    }
    return boxes;
}

// An empty list means the query failed, since even an empty answer gives one field.
QStringList DrivenGame::buffer(int n)
{
    const std::optional<QString> value = ask(QStringLiteral("buffer %1").arg(n));
    return value ? fields(*value) : QStringList();
}

// The caller owns the returned array and must free it with delete[], as QCOMPARE does.
char *toString(const SessionView &view)
{
    const QString text = QStringLiteral("open %1, PeerNick \"%2\", OwnNick \"%3\", score %4 : %5")
                             .arg(view.open ? QStringLiteral("yes") : QStringLiteral("no"),
                                  view.peerNick, view.ownNick)
                             .arg(view.ownWins)
                             .arg(view.peerWins);
    return qstrdup(text.toUtf8().constData());
}

SessionView DrivenGame::session()
{
    QString why;
    const std::optional<QString> value = ask(QStringLiteral("session"), &why);
    const QStringList f = value ? fields(*value) : QStringList();
    // An answer with the wrong number of fields is treated like a failed query. The error text
    // sits in ownNick, so the view cannot match an expected one by accident.
    if (f.size() != 5)
        return SessionView{false, {}, QStringLiteral("<error: %1>").arg(why), 0, 0};
    return SessionView{f[0] == QLatin1String("1"), f[1], f[2], f[3].toInt(), f[4].toInt()};
}

// The order of the members matters: scope is declared before irc and game, so it exists when they
// are built from it and outlives them.
GamePlayer::GamePlayer(QString playerNick) : nick(std::move(playerNick)), irc(scope), game(scope) {}

void GamePlayer::launchIrc(const QString &server)
{
    irc.start(QStringList{QStringLiteral("--server"), server, QStringLiteral("--nick"), nick} +
              ircOptions + (paced ? QStringList() : fastPacing()));
}

// The IRC client is launched first but its command topic is awaited last, so both programs come up
// side by side.
bool GamePlayer::start(const QString &server, QString *error)
{
    launchIrc(server);
    if (!game.start(error, initialSettings))
        return false;
    // The start-up dialog's OK links at once only when the command topic is there.
    return waitCommandTopic(error);
}

// The running game is left alone and stays in the same scope, where the new client takes the old
// one's place.
bool GamePlayer::replaceIrc(const QString &server, QString *error)
{
    if (irc.isRunning()) {
        *error = nick + QStringLiteral(": gridwick-irc is still running");
        return false;
    }
    // What the old one wrote is kept before its process goes.
    irc.errText();
    launchIrc(server);
    return waitCommandTopic(error);
}

bool GamePlayer::waitCommandTopic(QString *error)
{
    // A client of its own, so that probing does not disturb the game's control channel.
    gwlink::LinkClient probe(scope.linkNamespace());
    // An exit of gridwick-irc ends the wait early; the second isRunning turns that into a failure
    // even if the topic had opened.
    if (!waitFor([&] {
            return !irc.isRunning() ||
                   probe.open(QStringLiteral("mIRC"), QStringLiteral("command"));
        }) ||
        !irc.isRunning()) {
        *error = QStringLiteral("gridwick-irc for %1 does not serve its command topic\n%2")
                     .arg(nick, irc.errText());
        return false;
    }
    return true;
}

// Leaves the game with frmMAIN shown and frmDDES gone. A message box counts as failure and is
// quoted in the error.
bool GamePlayer::clickThroughStartup(QString *error)
{
    if (!waitFor([&] { return game.windowVisible(QStringLiteral("frmDDES")); })) {
        *error = nick + QStringLiteral(": no start-up dialog\n") + game.output();
        return false;
    }
    if (!game.click(QStringLiteral("frmDDES.btnOK"), error))
        return false;
    // Set anew in each round of the wait below, so afterwards it tells which of the two endings
    // was reached.
    bool boxed = false;
    const bool shown = waitFor([&] {
        // The three tests read one snapshot of the windows, so they describe the same moment.
        const QList<WindowInfo> all = game.windows();
        boxed = std::any_of(all.begin(), all.end(), [](const WindowInfo &w) {
            return w.className == QLatin1String("QMessageBox");
        });
        const bool main = std::any_of(all.begin(), all.end(), [](const WindowInfo &w) {
            return w.name == QLatin1String("frmMAIN");
        });
        const bool dialog = std::any_of(all.begin(), all.end(), [](const WindowInfo &w) {
            return w.name == QLatin1String("frmDDES");
        });
        // A box ends the wait at once instead of letting it run out. The main window alone is not
        // enough, as the dialog may still be open beside it.
        return boxed || (main && !dialog);
    });
    if (shown && !boxed)
        return true;
    *error = nick +
             (boxed ? QStringLiteral(": a box instead of the main window: %1")
                          .arg(game.messageBoxes().value(0).text)
                    : QStringLiteral(": the main window did not appear")) +
             QLatin1Char('\n') + game.output();
    return false;
}

bool GamePlayer::registered()
{
    // The nick is escaped because IRC nicks may hold characters such as [ or | that mean something
    // in a pattern. The line break at the end stops "bob" from matching "bobby" and a half-written
    // line from counting.
    const QRegularExpression line(QStringLiteral("(^|\n)gridwick-irc: registered as %1\n")
                                      .arg(QRegularExpression::escape(nick)));
    return irc.errText().contains(line);
}

QStringList GamePlayer::sentIrcLines()
{
    QStringList out;
    const QStringList lines = irc.errText().split(QLatin1Char('\n'));
    const QString prefix = QStringLiteral("gridwick-irc: -> ");
    for (const QString &l : lines) {
        if (l.startsWith(prefix))
            out << l.mid(prefix.size());
    }
    return out;
}

QString GamePlayer::diagnostics()
{
    // Where the game stood: a box or dialog left open explains most waits that ran out.
    QStringList shown;
    // The windows are queried only from a live game; for an ended one the output and the log below
    // still tell the story.
    if (game.isRunning()) {
        const QList<WindowInfo> windows = game.windows();
        for (const WindowInfo &w : windows)
            shown << QStringLiteral("%1 (%2) \"%3\"%4%5")
                         .arg(w.name, w.className, w.title,
                              w.modal ? QStringLiteral(" modal") : QString(),
                              w.text.isEmpty() ? QString() : QStringLiteral(": ") + w.text);
        shown << QStringLiteral("CHATLOG: \"%1\"").arg(game.text(QStringLiteral("CHATLOG")));
    } else {
        shown << QStringLiteral("(the game has ended)");
    }
    return QStringLiteral("==== %1: gridwick-irc\n%2\n==== %1: game (folder %3)\n%4\n"
                          "==== %1: windows\n%5\n==== %1: GRWLOG.TXT\n%6\n")
        .arg(nick, irc.errText(), game.folder(), game.output(), shown.join(QLatin1Char('\n')),
             QString::fromUtf8(game.readFile(QStringLiteral("GRWLOG.TXT"))));
}

TwoPlayers::TwoPlayers(QString firstNick, QString secondNick)
    : server(IrcServerFixture::Kind::Ngircd), alice(std::move(firstNick)),
      bob(std::move(secondNick))
{
}

// The diagnostics must come before the kills, since they ask the running games for their windows
// and CHATLOG. The server is stopped after both players, being the first member declared.
TwoPlayers::~TwoPlayers()
{
    if (QTest::currentTestFailed())
        qInfo().noquote() << diagnostics();
    alice.game.kill();
    bob.game.kill();
    alice.irc.stop();
    bob.irc.stop();
}

QString TwoPlayers::missing()
{
    return IrcServerFixture::missing(IrcServerFixture::Kind::Ngircd);
}

bool TwoPlayers::start(QString *error)
{
    // The server comes first because both IRC clients are given its address.
    if (!server.start(error))
        return false;
    if (!alice.start(server.address(), error) || !bob.start(server.address(), error))
        return false;
    if (!alice.clickThroughStartup(error) || !bob.clickThroughStartup(error))
        return false;
    // Getting through the dialog does not prove that the client is on IRC, so registration is
    // awaited separately for both.
    if (!waitFor([&] { return alice.registered() && bob.registered(); })) {
        *error = QStringLiteral("the IRC clients did not both register\n") + diagnostics();
        return false;
    }
    return true;
}

// Needs start to have succeeded and no session open. It leaves both scores at 0.
bool TwoPlayers::openSession(QString *error)
{
    DrivenGame &asking = alice.game;
    DrivenGame &asked = bob.game;
    if (!askForSession(asking, bob.nick, error))
        return false;
    if (!waitFor([&] { return asked.windowVisible(QStringLiteral("frmASK")); })) {
        *error = QStringLiteral("the request opened no frmASK on %1's side").arg(bob.nick);
        return false;
    }
    if (!asked.click(QStringLiteral("frmASK.btnOK"), error))
        return false;
    // The two views mirror each other: with the default nicks alice must show peer "bob" and own
    // "alice", and bob the reverse.
    const SessionView aliceOpen{true, bob.nick, alice.nick, 0, 0};
    const SessionView bobOpen{true, alice.nick, bob.nick, 0, 0};
    // Both sides must match in the same round of the wait. If it runs out, they are read again for
    // the message, and unique_ptr frees the arrays from toString.
    if (waitFor([&] { return asking.session() == aliceOpen && asked.session() == bobOpen; }))
        return true;
    *error = QStringLiteral("the session did not open on both sides: %1; %2")
                 .arg(QString::fromUtf8(std::unique_ptr<char[]>(toString(asking.session())).get()),
                      QString::fromUtf8(std::unique_ptr<char[]>(toString(asked.session())).get()));
    return false;
}

QString TwoPlayers::diagnostics()
{
    return alice.diagnostics() + bob.diagnostics() + QStringLiteral("==== ngircd\n") +
           server.output();
}

} // namespace testsupport
