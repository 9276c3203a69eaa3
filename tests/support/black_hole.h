#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <memory>
#include <vector>

class QTcpSocket;

namespace kargolan::test {

// An address where a connection attempt neither succeeds nor fails, like a route that swallows
// packets: a listener that never accepts, its queue filled up front, so the system drops every
// further attempt's first packet and the attempt waits.
class BlackHole {
public:
    // port 0: any free port.
    explicit BlackHole(const QHostAddress& address, quint16 port = 0);
    ~BlackHole();
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    bool ready() const { return ready_; } // false: the system would not let one be made
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
    std::vector<std::unique_ptr<QTcpSocket>> queue_;
    bool ready_ = false;
};

} // namespace kargolan::test
