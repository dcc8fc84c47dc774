// gridwick-link: serve, poke and request link topics from a shell.
#include "link/link_client.h"
#include "link/link_server.h"
#include "link/printable.h"
#include "link/quit_signals.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#ifndef GRIDWICK_VERSION
#define GRIDWICK_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "Usage: gridwick-link serve SERVICE TOPIC\n"
    "  or:  gridwick-link poke SERVICE TOPIC ITEM TEXT\n"
    "  or:  gridwick-link request SERVICE TOPIC ITEM\n"
    "  or:  gridwick-link --help | --version\n"
    "\n"
    "Commands:\n"
    "  serve    serves TOPIC under SERVICE and accepts pokes into any item, printing\n"
    "           each as one line ITEM<TAB>TEXT before acknowledging it. In ITEM and\n"
    "           TEXT alike, backslash, TAB, CR and LF are written as \\\\, \\t, \\r, \\n\n"
    "           and any other control character as \\xNN. Runs until SIGINT, SIGTERM\n"
    "           or SIGHUP, then removes its socket file and exits 0.\n"
    "  poke     pokes TEXT into ITEM and waits for the acknowledgement.\n"
    "  request  prints the text ITEM holds, escaped as serve does.\n"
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

// Serves service|topic until a quit signal; each poke printed before its ACK.
int serve(const QString &service, const QString &topic, platform::QuitSignals *quitSignals)
{
    if (!quitSignals || !quitSignals->isValid())
        return failWith(QStringLiteral("cannot watch for SIGINT/SIGTERM/SIGHUP: ") +
                        (quitSignals ? quitSignals->error() : QString()));
    const auto quit = [](int) { QCoreApplication::exit(0); };
    quitSignals->watch(quit, quit);

    gwlink::LinkServer server(service, topic);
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
    return QCoreApplication::exec();
}

int poke(const QString &service, const QString &topic, const QString &item, const QString &text)
{
    gwlink::LinkClient client;
    QString error;
    if (!client.open(service, topic, &error) || !client.poke(item, text, &error))
        return failWith(error);
    return 0;
}

int request(const QString &service, const QString &topic, const QString &item)
{
    gwlink::LinkClient client;
    QString error;
    if (!client.open(service, topic, &error))
        return failWith(error);
    const std::optional<QString> text = client.request(item, &error);
    if (!text)
        return failWith(error);
    QTextStream(stdout) << shown(*text) << Qt::endl;
    return 0;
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
    // Help only as the whole command line: "-h" is an item or a text like any other.
    if (args.size() == 1 &&
        (args[0] == QLatin1String("--help") || args[0] == QLatin1String("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == QLatin1String("--version")) {
        std::fputs("gridwick-link " GRIDWICK_VERSION "\n", stdout);
        return 0;
    }
    const QString verb = args.value(0);
    if (verb == QLatin1String("serve") && args.size() == 3)
        return serve(args[1], args[2], quitSignals ? &*quitSignals : nullptr);
    if (verb == QLatin1String("poke") && args.size() == 5)
        return poke(args[1], args[2], args[3], args[4]);
    if (verb == QLatin1String("request") && args.size() == 4)
        return request(args[1], args[2], args[3]);
    std::fputs(kUsage, stderr);
    return 2;
}
