#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

// Frames of the local link. The byte layout is described at the top of link_frame.cpp and in
// docs/link-protocol.md.
namespace gwlink {

inline constexpr quint32 kProtocolVersion = 1;
// Largest body (operation byte, sequence number and fields) a frame may carry.
inline constexpr qsizetype kMaxFrameBody = 64 * 1024;

enum class Op : quint8 {
    Connect = 0x01, // version, topic
    Poke = 0x02,    // item, text
    Request = 0x03, // item
    Ack = 0x81,     // (no fields)
    Nack = 0x82,    // reason
    Taken = 0x83,   // (no fields)
    Data = 0x84,    // text
};

struct Frame
{
    Op op = Op::Ack;
    quint32 seq = 0;
    QStringList fields;

    friend bool operator==(const Frame &, const Frame &) = default;
};

// How many fields a frame of this operation carries, or -1 for an unknown operation.
int fieldCount(quint8 op);

// The whole frame with its length prefix, or nothing when the body would exceed kMaxFrameBody
// or the field count does not fit the operation.
std::optional<QByteArray> encodeFrame(const Frame &frame);

struct Decoded
{
    enum class Status { NeedMore, Ok, Bad };
    Status status = Status::NeedMore;
    Frame frame;            // valid when Ok
    qsizetype consumed = 0; // bytes of the buffer that the frame took, when Ok
    QString error;          // why, when Bad
};

// Decodes the first frame at the front of buffer. NeedMore means the buffer holds a proper
// beginning of a frame; Bad means no continuation can make it valid.
Decoded decodeFrame(QByteArrayView buffer);

} // namespace gwlink
