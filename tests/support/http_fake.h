#pragma once

#include "server_thread.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;
class QTcpServer;

namespace kargolan::test {

struct HttpRequest {
    QByteArray method;
    QByteArray target; // path and query exactly as sent
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray raw;     // the whole request as it arrived, head and body
    int connection = 0; // which accepted connection it came on, from 1

    QByteArray header(const QByteArray& name) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray content_type = "text/html; charset=utf-8";
    QByteArray body = {};
    QList<QPair<QByteArray, QByteArray>> headers = {};
    bool silent = false; // accept the request and never answer
    // Written as it is in place of an answer: a broken or hand-made one ("" writes nothing).
    std::optional<QByteArray> raw = std::nullopt;
    enum class End { keep, close, reset };
    End end = End::keep; // what becomes of the connection once the answer is out
    // When set, the answer goes out in a few pieces this far apart (a slow server).
    std::chrono::milliseconds trickle{0};
    // When set, nothing goes out for this long first (a server that thinks).
    std::chrono::milliseconds delay{0};
    // Written after raw over and over until the client goes: as fast as it takes it in, or
    // once every `every` (an answer without end).
    QByteArray endless = {};
    std::chrono::milliseconds every{0};
};

// An HTTP/1.1 server on an ephemeral loopback port, served from a thread of its own so
// that code under test may block the test's thread while it talks to the fake. Keeps
// connections alive and records every request.
class HttpFake {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit HttpFake(Handler handler = {});
    // Speaks HTTPS with this configuration (certificate and key) instead of plain HTTP.
    HttpFake(Handler handler, const QSslConfiguration& tls);
    // Listens on address (and port, 0: any) instead of 127.0.0.1.
    HttpFake(Handler handler, const QHostAddress& address, quint16 port = 0);
    ~HttpFake();
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    void set_handler(Handler handler);
    quint16 port() const { return port_; }
    QUrl url(const QString& path = QString()) const; // http(s)://<address>:<port><path>
    QList<HttpRequest> requests() const;
    int connections() const;
    int closed() const;        // connections that have ended, at either end
    qint64 bytes_sent() const; // all that went out on every connection
    void clear();

private:
    friend struct HttpFakeServer;
    HttpResponse respond(const HttpRequest& request);
    void listen();

    mutable std::mutex lock_;
    Handler handler_;
    QList<HttpRequest> requests_;
    int connections_ = 0;
    int closed_ = 0;
    qint64 bytes_sent_ = 0;
    QHostAddress address_ = QHostAddress(QHostAddress::LocalHost);
    quint16 port_ = 0;
    std::optional<QSslConfiguration> tls_;
    std::unique_ptr<QThread> thread_;
    QTcpServer* server_ = nullptr; // lives in thread_
};

// An HTTP proxy on loopback that only tunnels: CONNECT host:port, then bytes both ways.
// A refusing one answers every CONNECT with 403.
class ConnectProxy {
public:
    explicit ConnectProxy(bool refuse = false);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    QNetworkProxy proxy() const;
    QList<QByteArray> requests() const; // the start line of every request it got
    int closed() const;                 // client connections that have ended, at either end

private:
    friend struct ConnectProxyServer;
    mutable std::mutex lock_;
    QList<QByteArray> requests_;
    int closed_ = 0;
    bool refuse_;
    std::unique_ptr<ServerThread> server_; // last: its connections use the above
};

// Serves fixed pages by path; anything else is a 404.
HttpFake::Handler serve_pages(QList<QPair<QByteArray, QByteArray>> pages);

} // namespace kargolan::test
