#pragma once

#include "net/http_client.h"

#include <QHostAddress>
#include <QList>

#include <chrono>
#include <memory>

class QTcpSocket;

namespace kargolan::net {

// Wait before the next address is tried beside one that has not connected yet (RFC 8305).
inline constexpr std::chrono::milliseconds NEXT_ADDRESS_DELAY{250};

// The order to try addresses in (RFC 8305): the families take turns, the first address's
// family first, each family in the order given.
QList<QHostAddress> interleave(const QList<QHostAddress>& addresses);

// The addresses of name, by endpoint.resolver or else the system's resolver within limit; an
// address written out is its own. Empty when the name does not resolve, at once for a name
// under .invalid, which is never looked up. Throws Error (TimedOut) when the system takes
// longer than limit.
QList<QHostAddress> resolve(const Endpoint& endpoint, const QString& name,
                            std::chrono::milliseconds limit);

// A socket connected to the endpoint, through its proxy, with TLS set up when it asks for it,
// all within endpoint.connect_timeout. The first hop (the server, or the proxy) is resolved
// once and its addresses are raced as browsers do (RFC 8305); a SOCKS5 proxy resolves the
// server's name itself. Throws Error (Stage::Connecting).
std::unique_ptr<QTcpSocket> open_socket(const Endpoint& endpoint);

} // namespace kargolan::net
