/*
 * Passes loopback TCP connections on to a target port through a listener that can be closed and
 * reopened. The server's newConnection signal hands each accepted client to relay(), which pairs
 * it with an upstream socket and copies bytes both ways until one side ends. shut() and open()
 * switch the listener, while port_ keeps its number in between.
 */
#include "port_gate.h"

#include <QTcpSocket>

namespace kargolan::test {

PortGate::PortGate(quint16 target)
    : target_(target) {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* client = server_.nextPendingConnection())
            relay(client);
    });
    open();
}

QUrl PortGate::url(const QString& path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path));
}

void PortGate::open() {
    if (server_.isListening())
        return;
    // Qt reuses the address on Unix, so the port is free again at once.
    if (!server_.listen(QHostAddress::LocalHost, port_))
        qFatal("PortGate: cannot listen on port %u: %s", unsigned(port_),
               qPrintable(server_.errorString()));
    // The first call listens on port 0, so the system picks a free port; storing it makes later
    // calls ask for the same one.
    port_ = server_.serverPort();
}

void PortGate::shut() {
    server_.close();
    // abort() may run the end handler at once, but that only schedules deletion, so the pointers
    // in this list stay valid throughout the loop.
    for (QTcpSocket* socket : relays_.findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly))
        socket->abort();
}

void PortGate::relay(QTcpSocket* client) {
    client->setParent(&relays_);
    auto* upstream = new QTcpSocket(&relays_);
    // Written while the upstream connection is still being made, the bytes wait in its buffer.
    QObject::connect(client, &QTcpSocket::readyRead, upstream,
                     [client, upstream] { upstream->write(client->readAll()); });
    QObject::connect(upstream, &QTcpSocket::readyRead, client,
                     [client, upstream] { client->write(upstream->readAll()); });
    // Deletion is deferred because this runs inside a signal of one of the two sockets.
    const auto end = [client, upstream] {
        for (QTcpSocket* s : {client, upstream}) {
            if (s->state() == QAbstractSocket::ConnectedState)
                s->disconnectFromHost();
            s->deleteLater();
        }
    };
    QObject::connect(client, &QTcpSocket::disconnected, upstream, end);
    QObject::connect(upstream, &QTcpSocket::disconnected, client, end);
    // A refused upstream connection emits no disconnected signal, so the client is cut here.
    QObject::connect(upstream, &QTcpSocket::errorOccurred, client,
                     [client](QAbstractSocket::SocketError) { client->abort(); });
    upstream->connectToHost(QHostAddress::LocalHost, target_);
    // Bytes that came before readyRead was connected raise no new signal by themselves.
    if (client->bytesAvailable() > 0)
        upstream->write(client->readAll());
}

} // namespace kargolan::test
