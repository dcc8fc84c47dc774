// Fuzz target for the SASL exchange of the registration, behind a fake connection.
//
// The first byte picks the mechanism (PLAIN, SCRAM-SHA-256, EXTERNAL) and whether a login is
// asked for at all. Every further byte is one step of a server, in any order: CAP LS (with or
// without sasl, a list of mechanisms, an STS offer), CAP ACK or NAK, AUTHENTICATE + or a chunk
// of the input, a well-formed SCRAM server-first or server-final (right or wrong signature)
// answering what the client sent, 900, 903, 904, 905, 906, 907, 421, 451, 001, the abort's
// wait running out, a raw line cut from the input, or the connection lost and a new one begun.
//
// Whatever the order, the registration must:
//  - let a 001 count (welcomed() true) only when no login was asked for, or when it is logged
//    in, and be logged in only after a 903 that came after our response, and with SCRAM after
//    the server's signature, which only this target's own server-final can carry;
//  - give up (giveUp) once on a connection that failed, never with a CAP END;
//  - send CAP END, when a login was asked for, only once logged in; AUTHENTICATE * at most
//    once, and no AUTHENTICATE after it; every SASL step at most once; never the SCRAM
//    password itself;
//  - keep at most what it uses of the server's capabilities.
// Any violation aborts, so libFuzzer keeps the input.

#include "companion/net/outbound_pump.h"
#include "companion/net/registration.h"
#include "companion/proto/irc_message.h"
#include "fake_wire.h"
#include "support/scram_server.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const QByteArray kPassword = "fuzz-secret-pw";

[[noreturn]] void fault(const char *what, const QByteArray &input)
{
    std::fprintf(stderr, "fuzz_sasl: %s: %s\n", what, input.left(256).toHex(' ').constData());
    std::abort();
}

// The payloads of the client's AUTHENTICATE lines on this connection, decoded where they
// are base64 (the mechanism name, "+" and "*" as they are).
QList<QByteArray> authenticates(const QStringList &lines)
{
    QList<QByteArray> out;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("AUTHENTICATE ")))
            out << line.mid(13).toLatin1();
    }
    return out;
}

struct Model
{
    bool responded = false;      // the client sent its response (PLAIN, EXTERNAL) or proof
    bool goodSignature = false;  // our server-final with the right signature went after it
    bool failedAfter903 = false; // a 903 came before the conditions held
    bool given903 = false;       // a 903 that may count
    bool gaveUp = false;
};

struct Connection
{
    Connection(const IrcSettings &s) : settings(s)
    {
        facts.registering = true;
        QObject::connect(&registration, &net::Registration::giveUp,
                         [this](const QString &) { ++giveUps; });
    }
    IrcSettings settings;
    net::ServerFacts facts;
    FakeWire wire;
    net::OutboundPump pump{wire, net::OutboundPump::Pace::lines(1000, 0, 16)};
    net::Registration registration{settings, facts, pump};
    int giveUps = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (size < 1)
        return 0;
    IrcSettings s;
    s.host = QStringLiteral("irc.fuzz");
    s.nick = QStringLiteral("alice");
    s.saslAbortWaitMs = 0; // "the wait runs out" is a step of its own
    const int choice = data[0] % 4;
    const bool login = choice != 3;
    s.saslMechanism = choice == 1   ? SaslMechanism::ScramSha256
                      : choice == 2 ? SaslMechanism::External
                                    : SaslMechanism::Plain;
    if (login && s.saslMechanism != SaslMechanism::External) {
        s.saslUser = QStringLiteral("alice");
        s.saslPassword = QString::fromLatin1(kPassword);
    }
    const bool scram = login && s.saslMechanism == SaslMechanism::ScramSha256;

    auto conn = std::make_unique<Connection>(s);
    auto server = std::make_unique<ScramServer>(kPassword, "0123456789abcdef");
    Model model;
    auto begin = [&] {
        conn->registration.begin(conn->registration.route());
        conn->registration.opened();
    };
    begin();

    for (size_t i = 1; i < size; ++i) {
        const uint8_t b = data[i];
        // A connection given up is gone: the server's further lines never arrive.
        if (model.gaveUp && b % 20 != 19)
            continue;
        net::Registration &r = conn->registration;
        const QStringList before = conn->wire.lines;
        const int giveUpsBefore = conn->giveUps;
        auto line = [](const QByteArray &text) {
            const std::optional<irc::Message> m = irc::parseLine(text);
            return m ? *m : irc::Message{};
        };
        // The next bytes as a short piece of text, for chunks and raw lines.
        auto piece = [&](qsizetype most) {
            const qsizetype n = qMin<qsizetype>(most, qsizetype(size - i - 1));
            const QByteArray out = input.mid(qsizetype(i + 1), n);
            i += size_t(n);
            return out;
        };
        bool welcomeCounted = false;
        switch (b % 20) {
        case 0:
            r.cap(line(":s CAP * LS :sasl"));
            break;
        case 1:
            r.cap(line(":s CAP * LS :sasl=PLAIN,SCRAM-SHA-256,EXTERNAL sts=duration=5"));
            break;
        case 2:
            r.cap(line(":s CAP * LS :multi-prefix"));
            break;
        case 3:
            r.cap(line(":s CAP * ACK :sasl"));
            break;
        case 4:
            r.cap(line(":s CAP * NAK :sasl"));
            break;
        case 5:
            r.authenticate(line("AUTHENTICATE +"));
            break;
        case 6: {
            QByteArray chunk = piece(12).toBase64();
            chunk.replace('\r', 'A').replace('\n', 'A');
            r.authenticate(line("AUTHENTICATE " + (chunk.isEmpty() ? "=" : chunk)));
            break;
        }
        case 7: {
            // A server-first for the client-first the client sent, if it did.
            const QList<QByteArray> auth = authenticates(conn->wire.lines);
            if (scram && auth.size() >= 2) {
                server->iterations = 1 + (b / 20) * 40;
                const QByteArray first = server->first(QByteArray::fromBase64(auth[1]));
                r.authenticate(line("AUTHENTICATE " + first.toBase64()));
            }
            break;
        }
        case 8:
        case 9: {
            // The server-final for the client's proof, if it sent one: right or wrong.
            const QList<QByteArray> auth = authenticates(conn->wire.lines);
            if (scram && auth.size() >= 3 && !server->serverFirst.isEmpty()) {
                QByteArray signature;
                server->check(QByteArray::fromBase64(auth[2]), &signature);
                if (b % 20 == 9)
                    signature[0] = char(signature[0] ^ 1);
                else if (model.responded && !model.failedAfter903)
                    model.goodSignature = true;
                r.authenticate(line("AUTHENTICATE " + ("v=" + signature.toBase64()).toBase64()));
            }
            break;
        }
        case 10:
            break; // 900 says nothing the registration acts on
        case 11:
            if (model.responded && (!scram || model.goodSignature) && !model.failedAfter903)
                model.given903 = true;
            else if (!model.given903)
                model.failedAfter903 = true;
            r.saslSucceeded();
            break;
        case 12:
            r.saslError(line(":s 904 alice :failed"));
            break;
        case 13:
            r.saslError(line(":s 906 alice :aborted"));
            break;
        case 14:
            r.saslAlready();
            break;
        case 15:
            r.capUnknown(line(b & 0x80 ? ":s 421 alice CAP :Unknown command"
                                       : ":s 451 * :You have not registered"));
            break;
        case 16:
            welcomeCounted = r.welcomed();
            if (welcomeCounted) {
                if (login && !r.loggedIn())
                    fault("a welcome counted without the login", input);
                conn->facts.registering = false;
                conn->facts.registered = true;
            }
            break;
        case 17:
            QCoreApplication::processEvents();
            break;
        case 18: {
            // A raw line of the server's, dispatched as the connection would.
            const std::optional<irc::Message> m = irc::parseLine(piece(40));
            if (!m)
                break;
            if (m->command == QLatin1String("CAP"))
                r.cap(*m);
            else if (m->command == QLatin1String("AUTHENTICATE"))
                r.authenticate(*m);
            break;
        }
        case 19:
            // The connection is lost; a new one begins from nothing.
            r.lost();
            conn = std::make_unique<Connection>(s);
            server = std::make_unique<ScramServer>(kPassword, "0123456789abcdef");
            model = Model();
            begin();
            continue;
        }

        // What the client wrote since, and what that means for the model.
        const QStringList wrote = conn->wire.lines.mid(before.size());
        const QList<QByteArray> auth = authenticates(conn->wire.lines);
        const qsizetype responseIndex = scram ? 2 : 1; // PLAIN, EXTERNAL: after the mechanism
        if (auth.size() > responseIndex && auth[responseIndex] != "*")
            model.responded = true;

        if (conn->giveUps > giveUpsBefore) {
            model.gaveUp = true;
            // The failure is the last word: nothing goes after it on this connection.
            if (conn->giveUps > 1 ||
                (!wrote.isEmpty() && wrote.back().startsWith(QLatin1String("CAP END"))))
                fault("given up twice, or CAP END with the failure", input);
        }
        if (r.loggedIn()) {
            if (auth.contains("*"))
                fault("logged in after giving the exchange up", input);
            if (!login || !model.given903)
                fault("logged in without a 903 that may count", input);
            if (scram && !model.goodSignature)
                fault("logged in to SCRAM without the server's signature", input);
        }
        if (login && conn->wire.lines.contains(QStringLiteral("CAP END")) && !r.loggedIn() &&
            !model.gaveUp)
            fault("CAP END before the login", input);
        const qsizetype aborts = auth.count("*");
        if (aborts > 1 || (aborts == 1 && auth.back() != "*"))
            fault("AUTHENTICATE after AUTHENTICATE *, or two of them", input);
        // The mechanism once, at most three SCRAM messages (first, proof, "+"), and "*".
        if (auth.size() > (scram ? 5 : 3))
            fault("a SASL step taken twice", input);
        if (scram) {
            for (const QByteArray &a : auth) {
                if (QByteArray::fromBase64(a).contains(kPassword) || a.contains(kPassword))
                    fault("the SCRAM password went out", input);
            }
        }
        if (r.kept() > 2)
            fault("more kept of the server's capabilities than are used", input);
        if (conn->wire.lines.size() > 32)
            fault("too many lines on one connection", input);
    }
    return 0;
}
