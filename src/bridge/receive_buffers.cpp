// The receive buffers, served as service "Grw32", topic "BOARD", with exactly the twelve items
// NICK1..NICK4, KEY1..KEY4, DATA1..DATA4 (item names compare without regard to letter case).
// The IRC client pokes NICKn, KEYn and then DATAn; every poke into DATAn counts as a change,
// even when it repeats the text the item holds.

#include "bridge/receive_buffers.h"

namespace {

QString itemName(QLatin1String prefix, int n)
{
    return gwlink::names::bufferItem(prefix, n);
}

using gwlink::names::kDataPrefix;
using gwlink::names::kKeyPrefix;
using gwlink::names::kNickPrefix;

bool inRange(int n)
{
    return n >= 1 && n <= ReceiveBuffers::kCount;
}

} // namespace

ReceiveBuffers::ReceiveBuffers(gwlink::LinkNamespace ns, QObject *parent)
    : QObject(parent), m_server(kService, kTopic, std::move(ns))
{
    for (const QLatin1String prefix : {kNickPrefix, kKeyPrefix, kDataPrefix}) {
        for (int n = 1; n <= kCount; ++n)
            m_server.addItem(itemName(prefix, n));
    }
    connect(&m_server, &gwlink::LinkServer::poked, this, &ReceiveBuffers::onPoked);
}

bool ReceiveBuffers::serve(QString *error)
{
    QString ignored;
    return m_server.listen(error ? error : &ignored);
}

QString ReceiveBuffers::nick(int n) const
{
    return inRange(n) ? m_server.itemText(itemName(kNickPrefix, n)) : QString();
}

QString ReceiveBuffers::key(int n) const
{
    return inRange(n) ? m_server.itemText(itemName(kKeyPrefix, n)) : QString();
}

QString ReceiveBuffers::data(int n) const
{
    return inRange(n) ? m_server.itemText(itemName(kDataPrefix, n)) : QString();
}

void ReceiveBuffers::setNick(int n, const QString &text)
{
    if (inRange(n))
        m_server.setItemText(itemName(kNickPrefix, n), text);
}

void ReceiveBuffers::setKey(int n, const QString &text)
{
    if (inRange(n))
        m_server.setItemText(itemName(kKeyPrefix, n), text);
}

void ReceiveBuffers::setData(int n, const QString &text)
{
    if (!inRange(n) || data(n) == text)
        return;
    m_server.setItemText(itemName(kDataPrefix, n), text);
    runDispatcher(n);
}

void ReceiveBuffers::clear(int n)
{
    setNick(n, QString());
    setKey(n, QString());
    setData(n, QString());
}

void ReceiveBuffers::onPoked(const QString &item, const QString &)
{
    // The server hands back the item's name as added, so the upper-case prefix is reliable.
    if (!item.startsWith(kDataPrefix))
        return;
    const int n = item.mid(kDataPrefix.size()).toInt();
    if (inRange(n))
        runDispatcher(n);
}

void ReceiveBuffers::runDispatcher(int n)
{
    // A copy: the dispatcher nests (clearing its buffer runs it again) and may be rewired.
    if (const std::function<void(int)> dispatcher = m_dispatcher)
        dispatcher(n);
}
