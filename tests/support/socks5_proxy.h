#pragma once

#include "server_thread.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QString>

#include <memory>
#include <mutex>

namespace kargolan::test {

// A SOCKS5 proxy on loopback (RFC 1928) that only connects: CONNECT to an address or a name,
// then bytes both ways. Served from a thread of its own, like HttpFake.
class Socks5Proxy {
public:
    enum class Mode {
        tunnel,
        refuse,   // every CONNECT is "not allowed by ruleset"
        password, // only USER and PASSWORD get through (RFC 1929)
    };
    static constexpr char USER[] = "dispatcher";
    static constexpr char PASSWORD[] = "not-a-real-secret";

    explicit Socks5Proxy(Mode mode = Mode::tunnel);
    ~Socks5Proxy();
    Socks5Proxy(const Socks5Proxy&) = delete;
    Socks5Proxy& operator=(const Socks5Proxy&) = delete;

    QNetworkProxy proxy() const; // at 127.0.0.1, without user or password
    quint16 port() const;
    QList<QByteArray> requests() const; // "host:port" of every CONNECT, as it was named
    int connections() const;            // connections accepted from clients
    int closed() const;                 // and of those, the ones that have ended

private:
    friend struct Socks5Server;
    mutable std::mutex lock_;
    QList<QByteArray> requests_;
    int connections_ = 0;
    int closed_ = 0;
    Mode mode_;
    std::unique_ptr<ServerThread> server_; // last: its connections use the above
};

} // namespace kargolan::test
