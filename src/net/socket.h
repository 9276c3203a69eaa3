#pragma once

// What the connection and the connect race share about Qt's sockets.

#include "net/http_client.h"

#include <chrono>
#include <functional>

class QAbstractSocket;
class QTcpSocket;

namespace kargolan::net {

// The socket that talks to the first hop (the server, or the proxy) itself. A proxied socket's
// own descriptor is none of the system's (Qt numbers SOCKS5 connections 1, 2, ...), but Qt
// keeps the direct socket it tunnels through as a child; nullptr when there is none to find.
QAbstractSocket* first_hop(const QTcpSocket& socket);

enum class Peer { Quiet, Spoke, Gone, Unknown };

// What the peer did on the connection, asked of the system itself: the event loop need not
// have seen it yet (wine's does not in one pass, and now and then never reports a reset).
// Unknown when no descriptor of the system's can be had.
Peer peer_state(const QTcpSocket& socket);

// Qt's report of a failed socket as our Error.
Error socket_error(const QTcpSocket& socket, Stage stage);

enum class Outcome { Done, Closed, Failed, TimedOut, TooSlow };

struct Limits {
    std::chrono::milliseconds silence; // restarts with every sign of life
    std::chrono::milliseconds total;   // does not
};

// Runs start, then a local event loop until done() holds, the socket fails or closes, nothing
// happens for limits.silence, or limits.total has passed.
Outcome pump(QTcpSocket& socket, Limits limits, const std::function<void()>& start,
             const std::function<bool()>& done);

} // namespace kargolan::net
