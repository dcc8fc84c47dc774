// Wire format of the local link.
//
//   frame  := length body
//   length := u32, big-endian: the number of bytes in body, 5 to 65536
//   body   := op seq field*
//   op     := u8 (below)
//   seq    := u32, big-endian; a reply carries the seq of the request it answers
//   field  := n text
//   n      := u32, big-endian: the number of bytes in text
//   text   := n bytes of UTF-8
//
//   op    name     fields           direction
//   0x01  CONNECT  version, topic   client -> server, first frame of a conversation
//   0x02  POKE     item, text       client -> server
//   0x03  REQUEST  item             client -> server
//   0x81  ACK      -                server -> client
//   0x82  NACK     reason           server -> client
//   0x83  TAKEN    -                server -> client, before ACK of a POKE
//   0x84  DATA     text             server -> client, answers REQUEST
//
// Each operation has exactly the fields listed; a frame with more, fewer, trailing bytes,
// invalid UTF-8, an unknown op or a length out of range is bad.
#include "link/link_frame.h"

#include <QStringDecoder>

namespace gwlink {
namespace {

constexpr qsizetype kLengthBytes = 4;
constexpr qsizetype kMinBody = 5; // op + seq

void putU32(QByteArray &out, quint32 v)
{
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(bytes, 4);
}

quint32 getU32(QByteArrayView in, qsizetype at)
{
    auto b = [&](qsizetype i) { return quint32(quint8(in[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

Decoded bad(const char *why)
{
    Decoded d;
    d.status = Decoded::Status::Bad;
    d.error = QString::fromLatin1(why);
    return d;
}

} // namespace

int fieldCount(quint8 op)
{
    switch (Op(op)) {
    case Op::Connect:
    case Op::Poke:
        return 2;
    case Op::Request:
    case Op::Nack:
    case Op::Data:
        return 1;
    case Op::Ack:
    case Op::Taken:
        return 0;
    }
    return -1;
}

std::optional<QByteArray> encodeFrame(const Frame &frame)
{
    if (fieldCount(quint8(frame.op)) != frame.fields.size())
        return std::nullopt;
    QList<QByteArray> utf8;
    qsizetype body = kMinBody;
    for (const QString &f : frame.fields) {
        utf8.append(f.toUtf8());
        body += 4 + utf8.last().size();
        if (body > kMaxFrameBody)
            return std::nullopt;
    }
    QByteArray out;
    out.reserve(kLengthBytes + body);
    putU32(out, quint32(body));
    out.append(char(frame.op));
    putU32(out, frame.seq);
    for (const QByteArray &f : utf8) {
        putU32(out, quint32(f.size()));
        out.append(f);
    }
    return out;
}

Decoded decodeFrame(QByteArrayView buffer)
{
    if (buffer.size() < kLengthBytes)
        return {};
    const quint32 length = getU32(buffer, 0);
    if (length < kMinBody)
        return bad("frame shorter than its header");
    if (length > quint32(kMaxFrameBody))
        return bad("frame over the size limit");
    // An unknown operation is bad as soon as its byte is in, not only once the whole frame is.
    if (buffer.size() > kLengthBytes && fieldCount(quint8(buffer[kLengthBytes])) < 0)
        return bad("unknown operation");
    if (buffer.size() < kLengthBytes + qsizetype(length))
        return {};

    const QByteArrayView body = buffer.sliced(kLengthBytes, length);
    Decoded d;
    d.frame.op = Op(quint8(body[0]));
    d.frame.seq = getU32(body, 1);
    const int fields = fieldCount(quint8(body[0]));
    qsizetype at = kMinBody;
    for (int i = 0; i < fields; ++i) {
        if (body.size() - at < 4)
            return bad("field length missing");
        const quint32 n = getU32(body, at);
        at += 4;
        if (n > quint32(body.size() - at))
            return bad("field runs past the frame");
        // Keep a leading U+FEFF: it is part of the text, not a byte-order mark.
        QStringDecoder utf8(QStringDecoder::Utf8,
                            QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        QString text = utf8(body.sliced(at, n));
        if (utf8.hasError())
            return bad("field is not UTF-8");
        d.frame.fields.append(std::move(text));
        at += n;
    }
    if (at != body.size())
        return bad("trailing bytes after the last field");
    d.status = Decoded::Status::Ok;
    d.consumed = kLengthBytes + length;
    return d;
}

} // namespace gwlink
