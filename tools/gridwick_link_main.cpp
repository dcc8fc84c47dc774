// gridwick-link: serve, poke and request link topics from a shell.
#include "platform/link_client.h"
#include "platform/link_server.h"
#include "platform/printable.h"
#include "platform/quit_signals.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace {

const char kUsage[] =
    "usage: gridwick-link serve SERVICE TOPIC\n"
    "       gridwick-link poke SERVICE TOPIC ITEM TEXT\n"
    "       gridwick-link request SERVICE TOPIC ITEM\n"
    "\n"
    "serve    serves TOPIC under SERVICE and accepts pokes into any item, printing each\n"
    "         as one line ITEM<TAB>TEXT before acknowledging it. In ITEM and TEXT alike,\n"
    "         backslash, TAB, CR and LF are written as \\\\, \\t, \\r, \\n and any other\n"
    "         control character as \\xNN. Runs until SIGINT, SIGTERM or SIGHUP, then\n"
    "         removes its socket file and exits 0.\n"
    "poke     pokes TEXT into ITEM and waits for the acknowledgement.\n"
    "request  prints the text ITEM holds, escaped as serve does.\n"
    "\n"
    "Exit status 0 on success, 1 with a one-line reason on failure, 2 with this text\n"
    "on stderr when the command line is wrong.\n";

// Item names and texts are printed alike: one line per poke whatever they hold, and
// backslashes doubled so that every escape reads back unambiguously.
QString shown(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        default:
            out += c;
        }
    }
    // Data, not a status line: nothing is cut.
    return printable(out, std::numeric_limits<qsizetype>::max());
}

int failWith(const QString &why)
{
    std::fprintf(stderr, "gridwick-link: %s\n", why.toLocal8Bit().constData());
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Only serve reads the quit signals, in the event loop, so that it ends through its
    // destructors and removes its socket file; they are blocked before any thread exists. A
    // poke or request waiting for its reply ends at once.
    std::optional<platform::QuitSignals> quitSignals;
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0)
        quitSignals.emplace();

    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Help only as the whole command line: "-h" is an item or a text like any other.
    if (args.size() == 1 &&
        (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const QString &verb = args[0];

    if (verb == QLatin1String("serve") && args.size() == 3) {
        if (!quitSignals || !quitSignals->isValid())
            return failWith(QStringLiteral("cannot watch for SIGINT/SIGTERM/SIGHUP: ") +
                            (quitSignals ? quitSignals->error() : QString()));
        const auto quit = [](int) { QCoreApplication::exit(0); };
        quitSignals->watch(quit, quit);

        gwlink::LinkServer server(args[1], args[2]);
        server.setAcceptAnyItem(true);
        QString error;
        if (!server.listen(&error))
            return failWith(error);
        QObject::connect(
            &server, &gwlink::LinkServer::poked, [](const QString &item, const QString &text) {
                const QByteArray line =
                    (shown(item) + QLatin1Char('\t') + shown(text) + QLatin1Char('\n')).toUtf8();
                std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
                // Whoever reads our output sees the line before the poker's ACK.
                std::fflush(stdout);
            });
        return app.exec();
    }

    gwlink::LinkClient client;
    QString error;
    if (verb == QLatin1String("poke") && args.size() == 5) {
        if (!client.open(args[1], args[2], &error) || !client.poke(args[3], args[4], &error))
            return failWith(error);
        return 0;
    }
    if (verb == QLatin1String("request") && args.size() == 4) {
        if (!client.open(args[1], args[2], &error))
            return failWith(error);
        const std::optional<QString> text = client.request(args[3], &error);
        if (!text)
            return failWith(error);
        QTextStream(stdout) << shown(*text) << Qt::endl;
        return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
}
