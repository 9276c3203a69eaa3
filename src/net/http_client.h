#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class QTcpSocket;

namespace kargolan::net {

// Largest answer taken in, head and body: far above what the Bot API or ChromeDriver send.
inline constexpr qsizetype ANSWER_LIMIT = 16 * 1024 * 1024;

// The addresses of a name, in the order the system gives them; empty when it has none.
using Resolver = std::function<QList<QHostAddress>(const QString& name)>;

// Where to talk HTTP/1.1, and how long to wait for it.
struct Endpoint {
    QString host;
    quint16 port = 0;
    bool tls = false; // verified against the system's store and extra_ca_certificates
    QList<QSslCertificate> extra_ca_certificates = {};
    // An HTTP proxy is asked to CONNECT and a SOCKS5 one to connect, so a TLS session runs end
    // to end through either.
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    // Name lookup and connection (and the proxy's tunnel and the TLS handshake) in all.
    std::chrono::milliseconds connect_timeout{10000};
    // Longest silence while a request goes out or its answer comes in.
    std::chrono::milliseconds silence_timeout{10000};
    // Longest time from a request going out to the last byte of its answer, however steadily
    // the bytes come.
    std::chrono::milliseconds exchange_timeout{30000};
    qsizetype answer_limit = ANSWER_LIMIT;
    // Looks up the server's name, or the proxy's; unset: the system's resolver.
    Resolver resolver = {};
};

// Host, port and scheme of an http or https address; the timeouts and proxy stay as given.
Endpoint endpoint_for(const QUrl& url, Endpoint base = {});

// The proxy the system configures for url (environment on Linux, Internet settings on
// Windows); NoProxy when it names none.
QNetworkProxy system_proxy(const QUrl& url);

enum class Cause {
    NameNotFound,
    Refused,
    Closed, // by the peer, also a reset
    TimedOut,
    Certificate,
    ProxyRefused,
    ProxyAuth, // the proxy wants a user name and password, or did not take them
    NotHttp,
    TooLarge, // the answer exceeds Endpoint::answer_limit
    TooSlow,  // the answer took longer than Endpoint::exchange_timeout
    Other,
};

// How far the exchange got when it failed.
enum class Stage {
    Connecting, // nothing was sent
    Waiting,    // the request went out, nothing came back
    Reading,    // part of an answer came back
};

// A transport failure. what() is a short English technical text for the parentheses of a
// user's line; the caller says it in its own words.
class Error : public std::runtime_error {
public:
    Error(Cause cause, Stage stage, const QString& technical);
    const Cause cause;
    const Stage stage;
};

struct Response {
    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
};

// One request's bytes: the start line, Host, Content-Type and Content-Length when a body
// goes with it (always for POST), and the body.
QByteArray make_request(const QByteArray& method, const QByteArray& target,
                        const Endpoint& endpoint, const QByteArray& content_type = {},
                        const QByteArray& body = {});

// One kept-alive HTTP/1.1 connection, opened on first use and again after the peer closed
// it. All waits are local event loops on the calling thread, which owns the object.
// Redirects are answers like any other.
class Connection {
public:
    explicit Connection(Endpoint endpoint);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Puts the request on the wire once and reads its answer. Sent again only when the write
    // itself failed on a reused connection that the peer had closed, so that nothing of it
    // left this machine. Throws Error.
    Response exchange(const QByteArray& request);
    void close();

    int requests() const { return requests_; }       // requests put on the wire
    int connections() const { return connections_; } // connections opened

private:
    bool still_open();
    Response transact(const QByteArray& request, bool reused);

    Endpoint endpoint_;
    std::unique_ptr<QTcpSocket> socket_;
    int requests_ = 0;
    int connections_ = 0;
};

} // namespace kargolan::net
