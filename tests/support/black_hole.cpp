#include "black_hole.h"

#include <QNetworkProxy>
#include <QTcpSocket>

namespace kargolan::test {

BlackHole::BlackHole(const QHostAddress& address, quint16 port) {
    server_.setListenBacklogSize(0);
    if (!server_.listen(address, port))
        return;
    server_.pauseAccepting();
    // However many the system queues for a backlog of 0, a connection that is still pending
    // after a while shows that the queue is full.
    constexpr int MOST = 16;
    for (int i = 0; i < MOST && !ready_; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(address, server_.serverPort());
        // (Qt gives up on a connection that it waited for in vain.)
        ready_ = !socket->waitForConnected(300) &&
                 socket->error() == QAbstractSocket::SocketTimeoutError;
        if (!ready_)
            queue_.push_back(std::move(socket));
    }
}

BlackHole::~BlackHole() = default;

} // namespace kargolan::test
