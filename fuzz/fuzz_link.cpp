// Fuzz target for the local link.
//
// Every input is used twice:
//
//  1. As a byte stream for gwlink::decodeFrame, decoded the way a conversation reads its socket
//     (decode the front, consume it, go on until NeedMore or Bad). Each Ok frame must re-encode
//     to exactly the bytes it came from and decode back equal; every proper prefix of it must
//     be NeedMore, because a reader that gets the frame in pieces must not reject it early; a
//     Bad front must stay Bad whatever follows it and whatever lies past its own frame; a
//     NeedMore rest must really be short of bytes, or a reader would wait on it for ever.
//
//  2. As what a client sends to a real LinkServer in this process, over a real socket. The
//     replies the server sends and the pokes it delivers must be exactly those that a small
//     model of the conversation predicts from the decoded frames, the server must close the
//     conversation exactly when the model does, and nothing of the conversation may be left
//     behind once it has ended.
//
// Any mismatch aborts, so libFuzzer keeps the input.

#include "link/link_frame.h"
#include "link/link_namespace.h"
#include "link/link_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using gwlink::Decoded;
using gwlink::Frame;
using gwlink::Op;

[[noreturn]] void fault(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "fuzz_link: %s%s%s\n", what, detail.isEmpty() ? "" : ": ",
                 detail.toLocal8Bit().constData());
    std::abort();
}

bool isNeedMore(const Decoded &d)
{
    return d.status == Decoded::Status::NeedMore;
}

quint32 u32At(QByteArrayView b, qsizetype at)
{
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) |
           (quint32(quint8(b[at + 2])) << 8) | quint32(quint8(b[at + 3]));
}

// ---- 1. the decoder -----------------------------------------------------------------------

void checkOk(QByteArrayView rest, const Decoded &d)
{
    if (d.consumed < 9 || d.consumed > rest.size())
        fault("Ok frame consumed an impossible number of bytes");
    if (quint32(d.consumed - 4) != u32At(rest, 0))
        fault("Ok frame is not as long as its length prefix says");
    if (gwlink::fieldCount(quint8(d.frame.op)) != d.frame.fields.size())
        fault("Ok frame has the wrong number of fields");
    const QByteArrayView bytes = rest.first(d.consumed);

    const std::optional<QByteArray> again = gwlink::encodeFrame(d.frame);
    if (!again)
        fault("a decoded frame does not encode");
    if (QByteArrayView(*again) != bytes)
        fault("a decoded frame encodes to other bytes");
    const Decoded back = gwlink::decodeFrame(*again);
    if (back.status != Decoded::Status::Ok || back.consumed != again->size())
        fault("a re-encoded frame does not decode");
    if (!(back.frame == d.frame))
        fault("a re-encoded frame decodes to another frame");

    for (qsizetype n = 0; n < d.consumed; ++n) {
        if (!isNeedMore(gwlink::decodeFrame(bytes.first(n))))
            fault("a proper prefix of a good frame is not NeedMore");
    }
}

void checkBad(QByteArrayView rest)
{
    // Long enough to complete the frame its length prefix announces, and some.
    QByteArray longer = rest.toByteArray();
    qsizetype missing = 8;
    if (rest.size() >= 4 && u32At(rest, 0) <= quint32(gwlink::kMaxFrameBody))
        missing += std::max<qsizetype>(0, 4 + qsizetype(u32At(rest, 0)) - rest.size());
    longer.append(missing, '\0');
    if (gwlink::decodeFrame(longer).status != Decoded::Status::Bad)
        fault("a bad front turns good when more bytes follow");
    if (rest.size() >= 4) {
        const quint32 length = u32At(rest, 0);
        if (length <= quint32(rest.size() - 4) &&
            gwlink::decodeFrame(rest.first(4 + length)).status != Decoded::Status::Bad)
            fault("a bad frame depends on bytes past its end");
    }
}

void checkNeedMore(QByteArrayView rest)
{
    if (rest.size() < 4)
        return;
    const quint32 length = u32At(rest, 0);
    if (length < 5 || length > quint32(gwlink::kMaxFrameBody))
        fault("NeedMore for a length out of range");
    if (qsizetype(length) + 4 <= rest.size())
        fault("NeedMore for a complete frame");
    if (rest.size() > 4 && gwlink::fieldCount(quint8(rest[4])) < 0)
        fault("NeedMore for an unknown operation");
}

// The frames at the front of input, as a conversation would take them.
struct Stream
{
    QList<Frame> frames;
    bool endsBad = false;
};

Stream decodeStream(QByteArrayView input)
{
    Stream s;
    QByteArrayView rest = input;
    for (;;) {
        const Decoded d = gwlink::decodeFrame(rest);
        if (d.status == Decoded::Status::NeedMore) {
            checkNeedMore(rest);
            return s;
        }
        if (d.status == Decoded::Status::Bad) {
            if (d.error.isEmpty())
                fault("Bad without a reason");
            checkBad(rest);
            s.endsBad = true;
            return s;
        }
        checkOk(rest, d);
        s.frames.append(d.frame);
        rest = rest.sliced(d.consumed);
    }
}

// ---- 2. a live conversation ----------------------------------------------------------------

const QString kService = QStringLiteral("fuzz");
const QString kTopic = QStringLiteral("BOARD");
const QStringList kItems = {QStringLiteral("NICK1"), QStringLiteral("KEY1"),
                            QStringLiteral("DATA1"), QString()};

struct Expected
{
    QList<Frame> replies;
    QList<std::pair<QString, QString>> pokes;
    bool serverCloses = false;
};

// What the server must answer, from a fresh set of empty items.
Expected model(const Stream &stream)
{
    Expected e;
    QHash<QString, QString> names; // folded -> as added
    QHash<QString, QString> texts; // as added -> text
    for (const QString &item : kItems) {
        names.insert(gwlink::foldName(item), item);
        texts.insert(item, QString());
    }
    bool connected = false;
    for (const Frame &f : stream.frames) {
        if (!connected) {
            if (f.op != Op::Connect) {
                e.serverCloses = true;
                return e;
            }
            if (f.fields[0] != QString::number(gwlink::kProtocolVersion) ||
                !gwlink::sameName(f.fields[1], kTopic)) {
                e.replies.append(Frame{Op::Nack, f.seq, {QString()}});
                e.serverCloses = true;
                return e;
            }
            connected = true;
            e.replies.append(Frame{Op::Ack, f.seq, {}});
            continue;
        }
        const auto name = names.constFind(gwlink::foldName(f.fields.value(0)));
        switch (f.op) {
        case Op::Poke:
            if (name == names.constEnd()) {
                e.replies.append(Frame{Op::Nack, f.seq, {QString()}});
                break;
            }
            texts[*name] = f.fields[1];
            e.replies.append(Frame{Op::Taken, f.seq, {}});
            e.pokes.append({*name, f.fields[1]});
            e.replies.append(Frame{Op::Ack, f.seq, {}});
            break;
        case Op::Request:
            if (name == names.constEnd())
                e.replies.append(Frame{Op::Nack, f.seq, {QString()}});
            else
                e.replies.append(Frame{Op::Data, f.seq, {texts.value(*name)}});
            break;
        default:
            e.serverCloses = true;
            return e;
        }
    }
    e.serverCloses = stream.endsBad;
    return e;
}

// NACK reasons are for people; only their presence is part of the protocol.
bool sameReply(const Frame &got, const Frame &want)
{
    if (got.op != want.op || got.seq != want.seq || got.fields.size() != want.fields.size())
        return false;
    if (got.op == Op::Nack)
        return !got.fields[0].isEmpty();
    return got.fields == want.fields;
}

QString describe(const Frame &f)
{
    return QStringLiteral("op 0x%1 seq %2 fields %3")
        .arg(int(f.op), 2, 16, QLatin1Char('0'))
        .arg(f.seq)
        .arg(f.fields.size());
}

// One server for the whole run, reset before each input.
class Harness
{
public:
    Harness() : m_app(m_argc, m_argv)
    {
        if (!m_dir.isValid())
            fault("no temporary folder");
        m_ns = {m_dir.path() + QStringLiteral("/ns"), true};
        m_server = std::make_unique<gwlink::LinkServer>(kService, kTopic, m_ns);
        for (const QString &item : kItems)
            m_server->addItem(item);
        QString error;
        if (!m_server->listen(&error))
            fault("cannot serve", error);
        QObject::connect(m_server.get(), &gwlink::LinkServer::poked,
                         [this](const QString &item, const QString &text) {
                             m_pokes.append({item, text});
                             if (m_server->itemText(item) != text)
                                 fault("an item does not hold its poked text in its handler");
                         });
        QObject::connect(m_server.get(), &gwlink::LinkServer::conversationClosed,
                         [this](const QString &) { ++m_closed; });
        m_baseChildren = m_server->children().size();
    }

    void converse(QByteArrayView input, const Stream &stream);

private:
    int m_argc = 1;
    char m_name[10] = "fuzz_link";
    char *m_argv[2] = {m_name, nullptr};
    QCoreApplication m_app;
    QTemporaryDir m_dir;
    gwlink::LinkNamespace m_ns;
    std::unique_ptr<gwlink::LinkServer> m_server;
    QList<std::pair<QString, QString>> m_pokes;
    int m_closed = 0;
    qsizetype m_baseChildren = 0;
};

void Harness::converse(QByteArrayView input, const Stream &stream)
{
    const Expected want = model(stream);
    for (const QString &item : kItems)
        m_server->setItemText(item, QString());
    m_pokes.clear();
    m_closed = 0;

    QString error;
    const int fd = gwlink::connectService(m_ns, kService, &error);
    if (fd < 0)
        fault("cannot connect", error);

    QByteArray received;
    qsizetype sent = 0;
    bool eof = false;
    QEventLoop loop;
    QList<Frame> got;
    // The phase ends when the server has closed, or (when it must stay open) has answered all.
    auto settled = [&] {
        qsizetype at = 0;
        got.clear();
        for (;;) {
            const Decoded d = gwlink::decodeFrame(QByteArrayView(received).sliced(at));
            if (d.status == Decoded::Status::Bad)
                fault("the server sent a bad frame", d.error);
            if (d.status == Decoded::Status::NeedMore)
                break;
            got.append(d.frame);
            at += d.consumed;
        }
        if (eof || (!want.serverCloses && got.size() >= want.replies.size()))
            loop.quit();
    };

    auto reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    auto writer = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(reader.get(), &QSocketNotifier::activated, [&] {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            received.append(chunk, n);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            eof = true; // ECONNRESET: the server closed with our bytes unread
        if (eof)
            reader->setEnabled(false);
        settled();
    });
    QObject::connect(writer.get(), &QSocketNotifier::activated, [&] {
        while (sent < input.size()) {
            const ssize_t n =
                ::send(fd, input.data() + sent, size_t(input.size() - sent), MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            break; // the server has closed: the rest is not for it
        }
        writer->setEnabled(false);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        fault("the conversation did not settle", QStringLiteral("%1 of %2 replies, eof %3")
                                                     .arg(got.size())
                                                     .arg(want.replies.size())
                                                     .arg(eof));
    });
    watchdog.start(5000);
    // An input that asks for no reply may be settled before anything happens.
    QTimer::singleShot(0, &loop, settled);
    // The server's handlers run inside this loop; nothing of ours is below it on the stack.
    loop.exec();

    if (eof && !want.serverCloses)
        fault("the server closed a conversation that was in order");
    if (want.serverCloses ? got.size() > want.replies.size() : got.size() != want.replies.size())
        fault("the server sent the wrong number of replies",
              QStringLiteral("%1, expected %2").arg(got.size()).arg(want.replies.size()));
    // A server that closes may drop replies it could not write yet; the rest must be right.
    for (qsizetype i = 0; i < got.size(); ++i) {
        if (!sameReply(got[i], want.replies[i]))
            fault("wrong reply",
                  describe(got[i]) + QStringLiteral(", expected ") + describe(want.replies[i]));
    }
    if (m_pokes != want.pokes)
        fault("the server delivered other pokes than it was sent");

    reader.reset(); // before their descriptor goes
    writer.reset();
    ::close(fd);
    if (m_closed == 0) {
        QObject::connect(m_server.get(), &gwlink::LinkServer::conversationClosed, &loop,
                         &QEventLoop::quit);
        // Only the server's own handling of our leaving runs in here.
        loop.exec();
    }
    watchdog.stop();
    if (m_closed != 1)
        fault("the conversation was not closed exactly once");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (m_server->conversationCount() != 0 || m_server->children().size() != m_baseChildren)
        fault("a closed conversation was left behind");
}

Harness &harness()
{
    static Harness h; // libFuzzer gives no other place for state that outlives one input
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const Stream stream = decodeStream(input);
    harness().converse(input, stream);
    return 0;
}
