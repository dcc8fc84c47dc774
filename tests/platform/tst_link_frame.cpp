// The frame codec: round trips, every kind of bad frame, and frames that are not complete yet.
#include "link/link_frame.h"
#include "support/test_main.h"

using gwlink::Decoded;
using gwlink::Frame;
using gwlink::Op;

// Lets a Frame travel in a QVariant, which addColumn<Frame>() and QFETCH need. The macro
// specialises a Qt template and so has to stand outside any namespace.
Q_DECLARE_METATYPE(gwlink::Frame)

namespace {

// Writes the highest byte first: the shift runs 24, 16, 8, 0, so 0x01020304 becomes the bytes 01
// 02 03 04.
QByteArray u32(quint32 v)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((v >> shift) & 0xff));
    return out;
}

// A field is its length in bytes, then its UTF-8: "DATA1" becomes 00 00 00 05 and five bytes. A
// plain literal passed here ends at its first NUL, so data with NUL bytes needs a QByteArray with
// an explicit size.
QByteArray field(const QByteArray &utf8)
{
    return u32(quint32(utf8.size())) + utf8;
}

// A frame put together by hand, so that the decoder is checked against bytes it did not make.
QByteArray rawFrame(quint8 op, quint32 seq, const QByteArray &fields)
{
    // The body is one byte of op, four of seq, then the fields. Neither the op nor the fields are
    // checked, which is what lets the rows below build wrong frames.
    const QByteArray body = char(op) + u32(seq) + fields;
    // The length in front counts the body but not its own four bytes: an ack without fields has
    // length 5 and takes 9 bytes in all.
    return u32(quint32(body.size())) + body;
}

// A frame that the encoder refuses comes back as an empty array, which no real frame is; the tests
// that use it check for that or compare the exact bytes or size.
QByteArray encoded(const Frame &f)
{
    const std::optional<QByteArray> bytes = gwlink::encodeFrame(f);
    return bytes ? *bytes : QByteArray();
}

// Poke with a text that makes the body exactly `body` bytes long.
Frame pokeWithBody(qsizetype body)
{
    // Both the item and the filler are ASCII, one byte a character, so the sum is exact: a body of
    // 100 bytes gets 100 - 14 = 86 characters of text. The argument must be at least 14.
    const qsizetype overhead = 5 + 4 + 1 + 4; // op, seq, item "i", text length
    return {Op::Poke, 7, {QStringLiteral("i"), QString(body - overhead, QLatin1Char('t'))}};
}

} // namespace

// The encoder and the decoder are tested against each other in roundTrip() and against bytes built
// by hand elsewhere, since a mistake shared by both would cancel out in a round trip. The decoder
// has three answers, Ok, NeedMore and Bad, and each has tests of its own.
class TestLinkFrame : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void decodesHandMadeBytes();
    void badFrame_data();
    void badFrame();
    void properPrefixNeedsMore_data();
    void properPrefixNeedsMore();
    void encodeRefuses_data();
    void encodeRefuses();
    void largestFrameFits();
};

// The rows cover the ops with the number of fields each takes: two for connect and poke, one for
// request, nack and data, none for ack and taken. The seq values include 0 and 0xffffffff, the
// ends of the 32-bit range.
void TestLinkFrame::roundTrip_data()
{
    QTest::addColumn<Frame>("frame");
    // U+FEFF at the start of a field is ordinary text here and must come back, although many UTF-8
    // readers drop it as a byte-order mark.
    const QString bom = QString(QChar(0xfeff)) + QStringLiteral("after a BOM");
    QTest::newRow("connect") << Frame{
        Op::Connect, 1, {QStringLiteral("1"), QStringLiteral("BOARD")}};
    QTest::newRow("poke") << Frame{Op::Poke, 2, {QStringLiteral("DATA1"), QStringLiteral("TSC")}};
    QTest::newRow("poke empty item and text") << Frame{Op::Poke, 3, {QString(), QString()}};
    QTest::newRow("poke trailing blanks")
        << Frame{Op::Poke, 4, {QStringLiteral("CMDSEND"), QStringLiteral("/ctcp bob GRD hi   ")}};
    // The last character lies above U+FFFF: four bytes in UTF-8 but two units in a QString, so
    // lengths counted in QString units would be wrong on the wire.
    QTest::newRow("poke non-ASCII")
        << Frame{Op::Poke,
                 5,
                 {QStringLiteral("x"), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                         "e \xe2\x82\xac \xf0\x9d\x84\x9e")}};
    QTest::newRow("poke leading U+FEFF") << Frame{Op::Poke, 6, {bom, bom}};
    QTest::newRow("poke control characters") << Frame{
        Op::Poke, 7, {QStringLiteral("x"), QStringLiteral("a\r\nb\tc") + QChar(0) + QChar(1)}};
    QTest::newRow("request") << Frame{Op::Request, 0xfffffffe, {QStringLiteral("NICK1")}};
    QTest::newRow("ack") << Frame{Op::Ack, 0, {}};
    QTest::newRow("nack") << Frame{Op::Nack, 9, {QStringLiteral("no such item")}};
    QTest::newRow("taken") << Frame{Op::Taken, 0xffffffff, {}};
    // One empty field is not the same as no field: the body still carries the four zero bytes of
    // its length.
    QTest::newRow("data") << Frame{Op::Data, 10, {QString()}};
    QTest::newRow("largest body") << pokeWithBody(gwlink::kMaxFrameBody);
}

void TestLinkFrame::roundTrip()
{
    QFETCH(Frame, frame);
    const std::optional<QByteArray> bytes = gwlink::encodeFrame(frame);
    QVERIFY(bytes);
    // The same frame twice in one buffer: the first is taken alone, the second follows.
    const QByteArray twice = *bytes + *bytes;
    const Decoded d = gwlink::decodeFrame(twice);
    QCOMPARE(d.status, Decoded::Status::Ok);
    // consumed has to cover the length prefix too, or the next decode would start inside the first
    // frame.
    QCOMPARE(d.consumed, bytes->size());
    QCOMPARE(d.frame, frame);
    const Decoded second = gwlink::decodeFrame(QByteArrayView(twice).sliced(d.consumed));
    QCOMPARE(second.status, Decoded::Status::Ok);
    QCOMPARE(second.frame, frame);
}

// The four bytes of the seq all differ, so a wrong byte order cannot go unnoticed. Encoding the
// result again must give the same bytes, which ties the encoder to the hand-made layout as well.
void TestLinkFrame::decodesHandMadeBytes()
{
    // A leading EF BB BF is the character U+FEFF, not a byte-order mark to drop.
    const QByteArray bytes = rawFrame(0x02, 0x01020304, field("DATA1") + field("\xef\xbb\xbfTSC"));
    const Decoded d = gwlink::decodeFrame(bytes);
    QCOMPARE(d.status, Decoded::Status::Ok);
    QCOMPARE(d.frame.op, Op::Poke);
    QCOMPARE(d.frame.seq, 0x01020304u);
    QCOMPARE(d.frame.fields, QStringList({QStringLiteral("DATA1"),
                                          QString(QChar(0xfeff)) + QStringLiteral("TSC")}));
    QCOMPARE(encoded(d.frame), bytes);
}

// These frames must be refused as soon as the bytes at hand prove them wrong. Several rows stop
// early on purpose: a length over the limit is bad with just its four bytes in, and an unknown op
// is bad before the rest of the body arrives.
void TestLinkFrame::badFrame_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray item = field("DATA1");
    QTest::newRow("length 0") << u32(0);
    // The smallest body is 5 bytes, one for op and four for seq, so a length of 4 can never be
    // right.
    QTest::newRow("length 4 (shorter than op and seq)") << u32(4) + QByteArray("\x81\0\0\0", 4);
    QTest::newRow("length over 64 KiB") << u32(gwlink::kMaxFrameBody + 1);
    QTest::newRow("length 0xffffffff") << u32(0xffffffff) + QByteArray("\x02");
    // Read as a length, the first four letters "hell" are 0x68656c6c, about 1.75 billion, so stray
    // text fails on the size limit.
    QTest::newRow("text garbage") << QByteArray("hello, this is not a frame\n");
    QTest::newRow("unknown op 0x00") << rawFrame(0x00, 1, {});
    QTest::newRow("unknown op 0x85") << rawFrame(0x85, 1, {});
    QTest::newRow("unknown op 0xff") << rawFrame(0xff, 1, {});
    QTest::newRow("unknown op, length only partly in") << u32(100) + QByteArray("\x7f");
    QTest::newRow("poke without fields") << rawFrame(0x02, 1, {});
    QTest::newRow("poke with one field") << rawFrame(0x02, 1, item);
    QTest::newRow("poke with three fields") << rawFrame(0x02, 1, item + field("a") + field("b"));
    QTest::newRow("connect with one field") << rawFrame(0x01, 1, field("1"));
    QTest::newRow("request without field") << rawFrame(0x03, 1, {});
    QTest::newRow("ack with a field") << rawFrame(0x81, 1, field("x"));
    QTest::newRow("taken with a field") << rawFrame(0x83, 1, field(""));
    QTest::newRow("nack without reason") << rawFrame(0x82, 1, {});
    // The size is given because the bytes are NULs, which a plain literal would lose. Two bytes
    // are there where a field length needs four.
    QTest::newRow("field length cut short") << rawFrame(0x03, 1, QByteArray("\0\0", 2));
    QTest::newRow("field runs past the frame") << rawFrame(0x03, 1, u32(6) + "DATA1");
    // Adding the 4 bytes of the length field to 0xffffffff in 32 bits would wrap round to 3 and
    // seem to fit, so the bounds check must not be fooled by the sum.
    QTest::newRow("field length 0xffffffff") << rawFrame(0x03, 1, u32(0xffffffff) + "DATA1");
    QTest::newRow("second field runs past") << rawFrame(0x02, 1, item + u32(2) + "x");
    QTest::newRow("trailing byte") << rawFrame(0x03, 1, item + "!");
    // The four zero bytes would be a well-formed empty field, but an ack takes none.
    QTest::newRow("trailing bytes after ack") << rawFrame(0x81, 1, QByteArray("\0\0\0\0", 4));
    QTest::newRow("invalid UTF-8: lone continuation") << rawFrame(0x03, 1, field("a\x80"));
    QTest::newRow("invalid UTF-8: cut sequence") << rawFrame(0x02, 1, item + field("ab\xc3"));
    // C0 AF is a two-byte spelling of the slash, which UTF-8 allows only as the single byte 2F.
    QTest::newRow("invalid UTF-8: overlong slash") << rawFrame(0x03, 1, field("\xc0\xaf"));
    // ED A0 80 would decode to U+D800, half of a surrogate pair and not a character by itself.
    QTest::newRow("invalid UTF-8: surrogate") << rawFrame(0x03, 1, field("\xed\xa0\x80"));
    QTest::newRow("invalid UTF-8: above U+10FFFF") << rawFrame(0x03, 1, field("\xf4\x90\x80\x80"));
    QTest::newRow("invalid UTF-8: 0xff") << rawFrame(0x84, 1, field("\xff"));
    QTest::newRow("invalid UTF-8 in the first of two fields")
        << rawFrame(0x01, 1, field("\xfe") + field("BOARD"));
}

// Decodes the bytes as they are and again with 70000 zero bytes behind them. That is more than a
// 64 KiB body, so even a row that stopped early then has its whole announced length, and the
// verdict must still be Bad, not Ok or NeedMore.
void TestLinkFrame::badFrame()
{
    QFETCH(QByteArray, bytes);
    const Decoded d = gwlink::decodeFrame(bytes);
    QCOMPARE(d.status, Decoded::Status::Bad);
    QVERIFY(!d.error.isEmpty());
    // More bytes cannot mend a bad frame.
    QCOMPARE(gwlink::decodeFrame(bytes + QByteArray(70000, '\0')).status, Decoded::Status::Bad);
}

void TestLinkFrame::properPrefixNeedsMore_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("connect") << encoded(
        {Op::Connect, 1, {QStringLiteral("1"), QStringLiteral("BOARD")}});
    QTest::newRow("poke non-ASCII")
        << encoded({Op::Poke,
                    2,
                    {QStringLiteral("DATA1"), QString::fromUtf8("\xe2\x82\xac\xf0\x9d\x84\x9e")}});
    QTest::newRow("poke empty") << encoded({Op::Poke, 3, {QString(), QString()}});
    QTest::newRow("ack") << encoded({Op::Ack, 4, {}});
    QTest::newRow("nack") << encoded({Op::Nack, 5, {QStringLiteral("no")}});
    QTest::newRow("largest body") << encoded(pokeWithBody(gwlink::kMaxFrameBody));
}

// Cuts a good frame at each possible place, from the empty buffer to one byte short. Each cut must
// read as NeedMore, since a Bad there would end a link just because a frame arrived in pieces.
void TestLinkFrame::properPrefixNeedsMore()
{
    QFETCH(QByteArray, bytes);
    // encoded() gives an empty array on refusal, and the loop below would then run zero times and
    // test nothing.
    QVERIFY(!bytes.isEmpty());
    for (qsizetype n = 0; n < bytes.size(); ++n) {
        const Decoded d = gwlink::decodeFrame(QByteArrayView(bytes).first(n));
        // A plain if keeps the loop cheap over the tens of thousands of prefixes of the largest
        // row, and the message can name the length at which it failed.
        if (d.status != Decoded::Status::NeedMore)
            QFAIL(qPrintable(QStringLiteral("prefix of %1 bytes: %2").arg(n).arg(d.error)));
    }
    QCOMPARE(gwlink::decodeFrame(bytes).status, Decoded::Status::Ok);
}

// The encoder must refuse what the decoder would call bad: a body over the limit, a wrong number
// of fields for the op, or an unknown op. For the multi-byte row, 30000 euro signs at 3 bytes each
// make 90000 bytes, though the count of characters alone would fit in 64 KiB.
void TestLinkFrame::encodeRefuses_data()
{
    QTest::addColumn<Frame>("frame");
    QTest::newRow("body one byte over") << pokeWithBody(gwlink::kMaxFrameBody + 1);
    // The limit counts UTF-8 bytes, not characters.
    QTest::newRow("multi-byte text over")
        << Frame{Op::Poke, 1, {QStringLiteral("i"), QString(30000, QChar(0x20ac))}};
    QTest::newRow("poke with one field") << Frame{Op::Poke, 1, {QStringLiteral("i")}};
    QTest::newRow("ack with a field") << Frame{Op::Ack, 1, {QStringLiteral("x")}};
    QTest::newRow("connect without fields") << Frame{Op::Connect, 1, {}};
    QTest::newRow("unknown op") << Frame{Op(0x42), 1, {}};
}

void TestLinkFrame::encodeRefuses()
{
    QFETCH(Frame, frame);
    QVERIFY(!gwlink::encodeFrame(frame));
}

// Pins the exact limit from the good side; the row "body one byte over" pins it from the other.
// The whole frame is 4 bytes longer than the limit, because the limit is for the body alone.
void TestLinkFrame::largestFrameFits()
{
    const QByteArray bytes = encoded(pokeWithBody(gwlink::kMaxFrameBody));
    QCOMPARE(bytes.size(), 4 + gwlink::kMaxFrameBody);
    QCOMPARE(bytes.first(4), u32(quint32(gwlink::kMaxFrameBody)));
}

GRIDWICK_TEST_GUILESS_MAIN(TestLinkFrame)
#include "tst_link_frame.moc"
