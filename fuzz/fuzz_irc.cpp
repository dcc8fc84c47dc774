// Fuzz target for the IRC line and CTCP layers, and the command-line layers above them.
//
// The input is a byte stream from an IRC server, fed to irc::LineReader in pieces whose
// sizes the input's first byte chooses. Every line it gives must be within its bound and
// free of LF; irc::parseLine must give a command and parameters that formatLine writes back
// (unless that is too long for a line, and only then) and that parse again to the same.
// The text of a PRIVMSG or NOTICE goes through ctcp::parse: a request must encode back and
// parse again to the same request, and feeds, with the line's whole source, an
// inbound::Inbound whose counts must stay within their bounds, whose messages come only from
// a valid nick within the NICKLEN (the input's first byte picks one), and whose drop lines hold
// no control character. Its clock moves with each line (by the line's first byte, up to two
// minutes), so held keys also grow old and go. Each line, read as text, is also a command line from
// the game: a
// "/ctcp" line that parses goes through outbound::Pairer, whose wire lines must all be
// sendable, fit in 512 bytes once relayed, and carry the data whole.
//
// Any violation aborts, so libFuzzer keeps the input.

#include "companion/proto/ctcp.h"
#include "companion/proto/game_command.h"
#include "companion/proto/inbound.h"
#include "companion/proto/irc_message.h"
#include "companion/proto/outbound.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fault(const char *what, const QByteArray &detail = {})
{
    std::fprintf(stderr, "fuzz_irc: %s: %s\n", what, detail.toHex(' ').constData());
    std::abort();
}

void check(bool ok, const char *what, const QByteArray &detail)
{
    if (!ok)
        fault(what, detail);
}

bool holdsControl(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

bool holdsBreak(const QString &text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(QChar(0));
}

// What formatLine must write: the command, a blank before each parameter, a ":" before a
// last one that needs it, CR LF.
qsizetype formattedSize(const irc::Message &m)
{
    qsizetype size = m.command.toUtf8().size() + 2;
    for (const QString &p : m.params)
        size += 1 + p.toUtf8().size();
    if (!m.params.isEmpty()) {
        const QString &last = m.params.back();
        if (last.isEmpty() || last.contains(u' ') || last.startsWith(u':'))
            ++size;
    }
    return size;
}

void checkMessage(const irc::Message &m, const QByteArray &line)
{
    check(!m.command.isEmpty() && m.command == m.command.toUpper(), "command", line);
    for (qsizetype i = 0; i < m.params.size(); ++i) {
        const QString &p = m.params[i];
        check(!holdsBreak(p), "line break in a parameter", line);
        if (i + 1 < m.params.size())
            check(!p.isEmpty() && !p.contains(u' ') && !p.startsWith(u':'), "middle", line);
    }
    for (const auto &[key, value] : m.tags)
        check(!key.isEmpty() && !key.contains(u';') && !key.contains(u' '), "tag key", line);
    check(!m.source.contains(u' '), "source", line);

    const std::optional<QByteArray> wire = irc::formatLine(m.command, m.params);
    check(wire.has_value() == (formattedSize(m) <= irc::kMaxLineBytes), "formatLine refusal", line);
    if (!wire)
        return;
    check(wire->size() == formattedSize(m) && wire->endsWith("\r\n"), "formatLine size", line);
    const std::optional<irc::Message> back = irc::parseLine(*wire);
    check(back && back->command == m.command && back->params == m.params, "round trip", line);
}

void checkCtcp(const QString &text, const QByteArray &line, inbound::Inbound &in,
               const QString &source, int nickLen)
{
    const std::optional<ctcp::Request> request = ctcp::parse(text);
    if (!request)
        return;
    check(!request->word.isEmpty() && !request->word.contains(u' ') &&
              !request->word.contains(ctcp::kDelim) && !request->rest.contains(ctcp::kDelim),
          "ctcp fields", line);
    const std::optional<QString> encoded = ctcp::encode(request->word, request->rest);
    check(encoded.has_value() == !holdsBreak(request->word + request->rest), "ctcp encode", line);
    if (encoded) {
        const std::optional<ctcp::Request> again = ctcp::parse(*encoded);
        check(again && *again == *request, "ctcp round trip", line);
    }

    const std::optional<QString> nick = inbound::senderNick(source, nickLen);
    const qsizetype before = in.trackedSenders();
    // The game takes every message at once, so nothing waits and each delivery is this one.
    QList<inbound::Action> actions = in.ctcpReceived(source, *request, nickLen);
    bool first = true;
    while (!actions.isEmpty()) {
        const inbound::Action a = actions.takeFirst();
        if (const auto *d = std::get_if<inbound::Deliver>(&a)) {
            check(d->buffer >= 1 && d->buffer <= inbound::kBuffers, "buffer", line);
            check(first && nick && d->message.nick == *nick &&
                      gamecmd::isValidNick(d->message.nick) &&
                      (nickLen == 0 || d->message.nick.size() <= nickLen),
                  "sender of a delivered message", line);
            first = false;
            actions += in.taken(d->buffer);
            actions += in.acked(d->buffer);
        } else {
            check(!holdsControl(std::get<inbound::Drop>(a).reason), "drop line", line);
        }
    }
    if (!nick)
        check(in.trackedSenders() == before, "a non-user's request kept", line);
    check(in.trackedSenders() <= in.pairer().maxSenders() &&
              in.unpairedKeys() <= in.trackedSenders() &&
              in.queueLength() <= in.scheduler().maxQueued(),
          "inbound bounds", line);
}

void checkOutbound(const QString &text, const QByteArray &line, outbound::Pairer &pairer)
{
    const gamecmd::Command command = gamecmd::parse(text);
    const auto *ctcpLine = std::get_if<gamecmd::Ctcp>(&command);
    if (!ctcpLine)
        return;
    check(gamecmd::isValidNick(ctcpLine->nick) && !holdsBreak(text), "command line", line);
    const outbound::Result result = pairer.add(*ctcpLine);
    check(pairer.heldNicks() <= outbound::Pairer::kDefaultMaxNicks &&
              pairer.heldKeys() <=
                  outbound::Pairer::kDefaultMaxNicks * outbound::Pairer::kDefaultMaxKeysPerNick,
          "held keys", line);
    if (!result.unit)
        return;
    const outbound::RelayLimits &limits = pairer.limits();
    const qsizetype prefix = 1 + limits.nickBytes + 2 + limits.userBytes + 1 + limits.hostBytes;
    QString data;
    for (const QList<QByteArray> &group : result.unit->groups) {
        for (const QByteArray &wire : group) {
            // The server writes a ":" before the last parameter where we may not have.
            const qsizetype relayed = prefix + 1 + wire.size() + (wire.contains(" :") ? 0 : 1);
            check(relayed <= irc::kMaxLineBytes, "relayed size", line);
            const std::optional<irc::Message> m = irc::parseLine(wire);
            check(m && m->command == QLatin1String("PRIVMSG") && m->params.size() == 2 &&
                      m->params[0] == ctcpLine->nick,
                  "wire line", line);
            const std::optional<ctcp::Request> r = ctcp::parse(m->params[1]);
            check(r.has_value(), "wire ctcp", line);
            if (r->word == ctcp::kDataWord)
                data += r->rest;
        }
    }
    if (ctcpLine->word == ctcp::kDataWord)
        check(data == ctcpLine->rest.value_or(QString()), "data joins back", line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(bytes), qsizetype(size));
    const qsizetype chunk = 1 + (uchar(input[0]) % 64);
    const QByteArrayView stream = QByteArrayView(input).sliced(1);

    // The whole input as one line, too: the parser alone must not trip on anything.
    if (const std::optional<irc::Message> whole = irc::parseLine(stream))
        checkMessage(*whole, input);

    const int nickLen = (uchar(input[0]) / 64) * 5; // 0 (unknown), 5, 10 or 15
    qint64 now = 0;
    qsizetype reports = 0;
    irc::LineReader reader(1024);
    inbound::Inbound in([&now] { return now; }, 8, 4);
    outbound::Pairer pairer;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        reader.feed(stream.sliced(at, std::min(chunk, stream.size() - at)));
        for (;;) {
            const std::optional<QByteArray> line = reader.next();
            const QStringList dropped = reader.takeDropped();
            reports += dropped.size();
            check(reports == reader.discarded(), "one report per dropped line",
                  line.value_or(QByteArray()));
            for (const QString &why : dropped)
                check(!holdsControl(why), "drop report", line.value_or(QByteArray()));
            if (!line)
                break;
            check(line->size() <= 1024 && !line->contains('\n') && !line->contains('\r') &&
                      !line->contains('\0'),
                  "reader line", *line);
            now += qint64(line->isEmpty() ? 0 : uchar(line->front())) * 500;
            const std::optional<irc::Message> m = irc::parseLine(*line);
            if (m) {
                checkMessage(*m, *line);
                if ((m->command == QLatin1String("PRIVMSG") ||
                     m->command == QLatin1String("NOTICE")) &&
                    m->params.size() == 2)
                    checkCtcp(m->params[1], *line, in, m->source, nickLen);
            }
            checkOutbound(QString::fromUtf8(*line), *line, pairer);
        }
    }
    return 0;
}
