#pragma once

#include "link/game_link_names.h"
#include "link/link_server.h"

#include <QObject>
#include <QString>

#include <array>
#include <functional>

// The four receive buffers NICKn, KEYn, DATAn (n = 1..4), served as the twelve items of
// service "Grw32", topic "BOARD". A poke into DATAn always counts as a change and runs the
// dispatcher hook for n; NICKn and KEYn start nothing.
class ReceiveBuffers : public QObject
{
    Q_OBJECT
public:
    static constexpr int kCount = gwlink::names::kBuffers;
    static inline const QString kService = gwlink::names::kGameService;
    static inline const QString kTopic = gwlink::names::kGameTopic;

    explicit ReceiveBuffers(gwlink::LinkNamespace ns = gwlink::LinkNamespace::standard(),
                            QObject *parent = nullptr);

    // Starts serving; fails when "Grw32" is already served in this login.
    bool serve(QString *error);

    QString nick(int n) const;
    QString key(int n) const;
    QString data(int n) const;

    // Local writes, as the dispatcher makes them. Like a text box, a local write counts as a
    // change only when the text differs; a change of DATAn runs the dispatcher hook (nested,
    // inside the caller).
    void setNick(int n, const QString &text);
    void setKey(int n, const QString &text);
    void setData(int n, const QString &text);
    // NICKn, then KEYn, then DATAn set to "".
    void clear(int n);

    // Runs on every change of DATAn with n.
    void setDispatcher(std::function<void(int n)> dispatcher)
    {
        m_dispatcher = std::move(dispatcher);
    }

private:
    void onPoked(const QString &item, const QString &text);
    void runDispatcher(int n);

    gwlink::LinkServer m_server;
    std::function<void(int)> m_dispatcher;
};
