#pragma once

#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QUrl>

namespace kargolan::test {

// A loopback port that relays each connection to another port and can be shut and opened
// again on the same port: a server that goes away (connections refused, those open cut) and
// comes back, which the loopback fake itself cannot do. Lives on the thread that made it,
// whose event loop must run.
class PortGate {
public:
    explicit PortGate(quint16 target);
    PortGate(const PortGate&) = delete;
    PortGate& operator=(const PortGate&) = delete;

    quint16 port() const { return port_; }
    QUrl url(const QString& path = QString()) const; // http://127.0.0.1:<port><path>
    void shut();
    void open();

private:
    void relay(QTcpSocket* client);

    quint16 target_;
    quint16 port_ = 0;
    QObject relays_; // parent of every socket of a relay, so that shut() reaches them all
    QTcpServer server_;
};

} // namespace kargolan::test
