/*
 * Sorts one line of the client's stderr by its opening words and keeps just the part the window
 * needs, such as a host or a nick. The tests run in order and the first match wins; a line that
 * fits none falls through to Said.
 */
#include "setup/client_lines.h"

#include <QRegularExpression>

#include <optional>

namespace setup {

ClientLine readClientLine(const QString &line)
{
    using Kind = ClientLine::Kind;
    static const QLatin1String prefix("gridwick-irc: ");
    if (!line.startsWith(prefix))
        return {Kind::Said, line};
    const QString text = line.mid(prefix.size());
    auto after = [&text](QLatin1String head) -> std::optional<QString> {
        if (!text.startsWith(head))
            return std::nullopt;
        return text.mid(head.size());
    };
    if (const auto rest = after(QLatin1String("connecting to ")))
        return {Kind::Connecting, *rest};
    if (const auto rest = after(QLatin1String("registered as ")))
        return {Kind::Registered, *rest};
    if (const auto rest = after(QLatin1String("disconnected: ")))
        return {Kind::Disconnected, *rest};
    // Anchored at both ends: "nick ann is in use, trying ann_" gives "ann_", while further words
    // after the second nick leave the line as Said.
    static const QRegularExpression nickTaken(
        QStringLiteral("^nick (\\S+) is in use, trying (\\S+)$"));
    if (const QRegularExpressionMatch m = nickTaken.match(text); m.hasMatch())
        return {Kind::NickTaken, m.captured(2)};
    static const QRegularExpression routine(
        QStringLiteral("^(serving \\S|reconnecting in |buffer [1-4]: |the game did not take )"));
    if (routine.match(text).hasMatch())
        return {Kind::Routine, text};
    return {Kind::Said, text};
}

} // namespace setup
