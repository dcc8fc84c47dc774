#pragma once

#include "link/link_namespace.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

class QSocketNotifier;

namespace gwlink {

class Conversation;

// Serves one topic of one service. Clients poke text into the topic's items; the item then
// holds the text and poked() is emitted on this object's thread before the client gets its ACK.
class LinkServer : public QObject
{
    Q_OBJECT
public:
    LinkServer(QString service, QString topic, LinkNamespace ns = LinkNamespace::standard(),
               QObject *parent = nullptr);
    ~LinkServer() override;

    // Fails when the name is invalid, the folder cannot be trusted, or a live server already
    // serves the service. A socket left behind by a dead server is replaced.
    bool listen(QString *error);
    bool isListening() const { return m_listenFd >= 0; }

    void addItem(const QString &name);
    // Accept pokes into any item name; an unknown item is added on its first poke or request.
    // A client decides what is added, so it is bounded: a name with a control character is
    // refused ("item name not printable"), and so is every new name once the topic holds
    // kMaxAnyItems ("too many items").
    void setAcceptAnyItem(bool any) { m_acceptAny = any; }
    static constexpr qsizetype kMaxAnyItems = 1024;

    QString itemText(const QString &name) const;
    // A local write: no signal, no client told.
    void setItemText(const QString &name, const QString &text);

    // While on, every poke is answered NACK: the item keeps its text and poked() is not
    // emitted (a test's stand-in for a peer that refuses what it is sent).
    void setRefusePokes(bool refuse) { m_refusePokes = refuse; }

    QString service() const { return m_service; }
    QString topic() const { return m_topic; }
    int conversationCount() const;

Q_SIGNALS:
    // Emitted for every poke, even one that repeats the item's text. Slots may run a nested
    // event loop; other conversations are served meanwhile.
    void poked(const QString &item, const QString &text);
    // A conversation ended: the client left, broke the protocol or was refused.
    void conversationClosed(const QString &reason);

private:
    friend class Conversation;
    friend class LinkServerTestAccess;
    void acceptPending();
    // Starts a conversation on a connection whose peer has been checked; the descriptor is
    // taken, and closed when it cannot be served.
    void serveConnection(int fd);
    // The item's name as added, or nothing, with the NACK's reason, when the topic has no
    // such item and none is added.
    std::optional<QString> resolveItem(const QString &name, QString *refusal);

    QString m_service;
    QString m_topic;
    LinkNamespace m_ns;
    QString m_path;
    ino_t m_inode = 0;
    int m_listenFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    bool m_acceptAny = false;
    bool m_refusePokes = false;
    QHash<QString, QString> m_items; // folded name -> text
    QHash<QString, QString> m_names; // folded name -> name as added
};

} // namespace gwlink
