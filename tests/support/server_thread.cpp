/*
 * Runs a loopback TCP server in its own thread and makes the outgoing half of a proxy's tunnel.
 * The server is created and deleted by blocking calls into that thread, through a context object
 * that lives there.
 */
#include "server_thread.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace kargolan::test {

ServerThread::ServerThread(const QString& name, std::function<void(QTcpSocket*)> serve)
    : thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(name);
    thread_->start();
    context_ = new QObject;
    context_->moveToThread(thread_.get());
    // Blocking, so port_ is set on return and name, captured by reference, outlives its use.
    QMetaObject::invokeMethod(
        context_,
        [this, &name, serve = std::move(serve)] {
            auto* server = new QTcpServer(context_);
            if (!server->listen(QHostAddress::LocalHost, 0))
                qFatal("%s: cannot listen on loopback", qPrintable(name));
            port_ = server->serverPort();
            QObject::connect(server, &QTcpServer::newConnection, server, [server, serve] {
                while (QTcpSocket* socket = server->nextPendingConnection())
                    serve(socket);
            });
        },
        Qt::BlockingQueuedConnection);
}

ServerThread::~ServerThread() {
    // Must come before quit(), while the event loop can still run it; deleting the server also
    // deletes its sockets.
    QMetaObject::invokeMethod(
        context_, [this] { qDeleteAll(context_->children()); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete context_;
}

QTcpSocket* open_tunnel(QTcpSocket* client, std::function<void()> on_close) {
    auto* upstream = new QTcpSocket(client);
    // Keeps an application-wide proxy setting from applying to the tunnel's own connection.
    upstream->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(client, &QTcpSocket::disconnected, client,
                     [client, on_close = std::move(on_close)] {
                         on_close();
                         client->deleteLater();
                     });
    // disconnectFromHost() first sends what is still queued, so the client gets the last relayed
    // bytes.
    QObject::connect(upstream, &QTcpSocket::disconnected, client,
                     [client] { client->disconnectFromHost(); });
    QObject::connect(upstream, &QTcpSocket::readyRead, client,
                     [client, upstream] { client->write(upstream->readAll()); });
    return upstream;
}

} // namespace kargolan::test
