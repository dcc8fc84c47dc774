/*
 * Turns a driven game's widgets, log and IRC traffic into plain strings that a test can compare in
 * one go, and chains control commands into whole user actions. Each read asks the game or its
 * client at the moment of the call and keeps nothing, so a test that expects a change polls these
 * functions through waitFor.
 */
#include "support/driven_checks.h"

namespace testsupport {

QString sessionMenus(DrivenGame &game)
{
    return game.enabledStates({QStringLiteral("MNU_NEWSESSION"), QStringLiteral("MNU_ENDSESSION"),
                               QStringLiteral("MNU_NEWGAME"), QStringLiteral("MNU_SCORE")});
}

QString boardView(DrivenGame &game)
{
    QString out;
    for (const QString &cell : kCells) {
        const QString caption = game.text(cell);
        out += caption.isEmpty() ? QStringLiteral(".") : caption;
    }
    return out + (game.enabled(QStringLiteral("frameBOARD")) ? QStringLiteral(" turn")
                                                             : QStringLiteral(" wait"));
}

QString transcript(DrivenGame &game)
{
    return game.text(QStringLiteral("CHATLOG"));
}

bool say(DrivenGame &game, const QString &text, QString *error, const QString &keys)
{
    // The keys are sent after typing was accepted; a refused type leaves them unsent.
    return game.type(QStringLiteral("CHATSEND"), text, error) &&
           game.key(QStringLiteral("CHATSEND"), keys, error);
}

bool askForSession(DrivenGame &game, const QString &nick, QString *error)
{
    if (!game.click(QStringLiteral("MNU_NEWSESSION"), error))
        return false;
    // An accepted click is queued in the game, so frmREQ may appear some time after click()
    // returns.
    if (!waitFor([&] { return game.windowVisible(QStringLiteral("frmREQ")); })) {
        *error = QStringLiteral("New Session opened no frmREQ");
        return false;
    }
    return game.type(QStringLiteral("frmREQ.txtNICK"), nick, error) &&
           game.click(QStringLiteral("frmREQ.btnOK"), error);
}

QStringList logKinds(DrivenGame &game)
{
    QStringList kinds;
    const QStringList lines = game.logLines();
    for (const QString &line : lines) {
        // The separator is five characters long, so "X At: 12:00" is cut to "X At: " with at + 5.
        const qsizetype at = line.indexOf(QLatin1String(" At: "));
        const QString when = at < 0 ? QString() : line.mid(at + 5);
        if (at < 0)
            kinds << line;
        else if (when.trimmed().isEmpty() || when.trimmed() != when)
            kinds << QStringLiteral("<%1>").arg(line);
        else
            kinds << line.left(at + 5);
    }
    return kinds;
}

QStringList ctcpSent(GamePlayer &player)
{
    QStringList out;
    const QStringList lines = player.sentIrcLines();
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("PRIVMSG ")))
            out << line;
    }
    return out;
}

QStringList ctcpMessage(const QString &to, const QString &key, const QString &data)
{
    // The doubled backslash makes \x01 four visible characters here, not the control byte.
    return {QStringLiteral("PRIVMSG %1 :\\x01GRK %2\\x01").arg(to, key),
            QStringLiteral("PRIVMSG %1 :\\x01GRD %2\\x01").arg(to, data)};
}

} // namespace testsupport
