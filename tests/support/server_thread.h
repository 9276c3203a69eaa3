#pragma once

#include <QString>

#include <functional>
#include <memory>

class QObject;
class QTcpSocket;
class QThread;

namespace kargolan::test {

// A TCP server on loopback, served from a thread of its own: every connection it accepts is
// handed to `serve` in that thread, and is ended with the thread when this is destroyed. The
// owner declares it after whatever `serve` touches, so that it goes first.
class ServerThread {
public:
    ServerThread(const QString& name, std::function<void(QTcpSocket*)> serve);
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    quint16 port() const { return port_; }

private:
    std::unique_ptr<QThread> thread_;
    QObject* context_ = nullptr; // lives in thread_
    quint16 port_ = 0;
};

// The far side of a proxy's tunnel for `client`: an unconnected socket, owned by `client`,
// whose bytes go to `client` and whose close closes `client`. When `client` closes,
// `on_close` runs and `client` (with the tunnel) is deleted. Bytes from `client` are the
// caller's to pass on, since a proxy reads its own request first.
QTcpSocket* open_tunnel(QTcpSocket* client, std::function<void()> on_close);

} // namespace kargolan::test
