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

} // namespace kargolan::test
