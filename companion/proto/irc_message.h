#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

// IRC lines as values: parsing and formatting are pure functions.
namespace irc {

// Bytes of one line on the wire, CR LF included, tags excluded.
inline constexpr qsizetype kMaxLineBytes = 512;

struct Message
{
    QList<std::pair<QString, QString>> tags; // IRCv3 message tags, values unescaped
    QString source;                          // prefix without the ':', empty when absent
    QString command;                         // upper case; numerics as their three digits
    QStringList params;                      // the trailing parameter is the last one

    // The nick part of the source ("nick!user@host" -> "nick").
    QString nick() const;
    QString param(qsizetype i) const { return params.value(i); }

    friend bool operator==(const Message &, const Message &) = default;
};

// One line without its CR LF / LF. Each part (tag key, tag value, source, command,
// parameter) is decoded on its own as UTF-8, or, when that part is not valid UTF-8, as
// Latin-1. Nothing for an empty line, one without a valid command (letters, or
// three digits), or one holding NUL or a CR or LF inside.
std::optional<Message> parseLine(QByteArrayView line);

// The wire form with CR LF, or nothing when it cannot be sent as one safe line: a parameter
// holding CR, LF or NUL, a middle parameter that is empty, holds a blank or starts with ':',
// or more than kMaxLineBytes bytes in all.
std::optional<QByteArray> formatLine(const QString &command, const QStringList &params = {});

// RFC 1459 case mapping, which every network we know of uses for nicks: two nicks are the
// same nick when their folds are equal.
QString foldNick(const QString &nick);

// A line as it may be shown in a log (without its line end, control characters spelt out):
// the server password and every SASL payload, ours and the server's (a SCRAM challenge
// carries the salt), are masked.
QString maskedLine(const QByteArray &line);

// Splits a byte stream into lines at LF, dropping the CRs before it. A line longer than
// maxBytes (not counting one CR before its LF) is discarded whole (up to its LF) rather than
// cut into two; so is a line holding NUL or a CR inside. Each discarded line leaves a reason
// for a status line, in order, until takeDropped().
class LineReader
{
public:
    explicit LineReader(qsizetype maxBytes = 8191 + kMaxLineBytes) : m_max(maxBytes) {}
    void feed(QByteArrayView bytes);
    std::optional<QByteArray> next();
    // The reasons of the lines discarded since the last call, oldest first.
    QStringList takeDropped();
    qsizetype discarded() const { return m_discarded; }

private:
    void drop(const QString &reason);

    QByteArray m_buffer;
    qsizetype m_max;
    bool m_skipping = false;
    qsizetype m_discarded = 0;
    QStringList m_dropped;
};

} // namespace irc
