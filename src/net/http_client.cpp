#include "net/http_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxyFactory>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <optional>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#endif

namespace kargolan::net {
namespace {

constexpr qsizetype HEAD_LIMIT = 64 * 1024;

enum class Outcome { Done, Closed, Failed, TimedOut };

enum class Peer { Quiet, Spoke, Gone };

// What the peer did on the connection, asked of the system itself: the event loop need not
// have seen it yet (wine's does not in one pass, and now and then never reports a reset).
Peer peer_state(const QTcpSocket& socket) {
    char byte = 0;
    const auto fd = static_cast<decltype(::socket(0, 0, 0))>(socket.socketDescriptor());
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK);
    if (n > 0)
        return Peer::Spoke; // bytes still in the system's buffer
    if (n == 0)
        return Peer::Gone;
#ifdef Q_OS_WIN
    return WSAGetLastError() == WSAEWOULDBLOCK ? Peer::Quiet : Peer::Gone;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peer::Quiet : Peer::Gone;
#endif
}

// Runs start, then a local event loop until done() holds, the socket fails or closes, or
// nothing happens for silence. Every sign of life restarts the clock.
Outcome pump(QTcpSocket& socket, std::chrono::milliseconds silence,
             const std::function<void()>& start, const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    timer.setInterval(silence);
    std::optional<Outcome> outcome;
    const auto finish = [&](Outcome o) {
        if (!outcome)
            outcome = done() ? Outcome::Done : o;
        loop.quit();
    };
    const auto alive = [&] {
        timer.start();
        if (done())
            finish(Outcome::Done);
    };
    QObject::connect(&socket, &QIODevice::readyRead, &loop, alive);
    QObject::connect(&socket, &QIODevice::bytesWritten, &loop, alive);
    QObject::connect(&socket, &QAbstractSocket::connected, &loop, alive);
    if (auto* tls = qobject_cast<QSslSocket*>(&socket)) {
        QObject::connect(tls, &QSslSocket::encrypted, &loop, alive);
        QObject::connect(tls, &QSslSocket::encryptedBytesWritten, &loop, alive);
    }
    QObject::connect(
        &socket, &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError e) {
            finish(e == QAbstractSocket::RemoteHostClosedError ? Outcome::Closed : Outcome::Failed);
        });
    QObject::connect(&socket, &QAbstractSocket::disconnected, &loop,
                     [&] { finish(Outcome::Closed); });
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] { finish(Outcome::TimedOut); });
    // Without this, a reset that wine never reports would pass for silence until the time-out.
    // Only once requests can flow: a handshake's failures are Qt's to tell.
    QTimer probe;
    probe.setInterval(std::chrono::milliseconds(100));
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const auto* tls = qobject_cast<const QSslSocket*>(&socket);
        if (socket.state() == QAbstractSocket::ConnectedState && (!tls || tls->isEncrypted()) &&
            peer_state(socket) == Peer::Gone)
            finish(Outcome::Closed);
    });
    timer.start();
    probe.start();
    start();
    if (!outcome && done())
        outcome = Outcome::Done;
    if (!outcome && socket.state() == QAbstractSocket::UnconnectedState &&
        socket.error() != QAbstractSocket::UnknownSocketError)
        outcome = Outcome::Failed;
    if (!outcome)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return *outcome;
}

Error socket_error(const QTcpSocket& socket, Stage stage) {
    switch (socket.error()) {
    case QAbstractSocket::HostNotFoundError:
        return Error(Cause::NameNotFound, stage, QStringLiteral("Host not found"));
    case QAbstractSocket::ConnectionRefusedError:
        return Error(Cause::Refused, stage, QStringLiteral("Connection refused"));
    case QAbstractSocket::RemoteHostClosedError:
        return Error(Cause::Closed, stage, QStringLiteral("Connection closed"));
    case QAbstractSocket::SocketTimeoutError:
        return Error(Cause::TimedOut, stage, QStringLiteral("Timed out"));
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInvalidUserDataError: {
        const auto* tls = qobject_cast<const QSslSocket*>(&socket);
        const QList<QSslError> errors = tls ? tls->sslHandshakeErrors() : QList<QSslError>();
        if (!errors.isEmpty())
            return Error(Cause::Certificate, stage,
                         QStringLiteral("Certificate not trusted: ") +
                             errors.first().errorString());
        return Error(Cause::Other, stage, QStringLiteral("TLS: ") + socket.errorString());
    }
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return Error(Cause::ProxyRefused, stage,
                     QStringLiteral("Proxy refused: ") + socket.errorString());
    case QAbstractSocket::SocketAccessError:
        // What Qt makes of a proxy that answers CONNECT with 403 or 405.
        if (socket.proxy().type() != QNetworkProxy::NoProxy)
            return Error(Cause::ProxyRefused, stage,
                         QStringLiteral("Proxy refused: ") + socket.errorString());
        return Error(Cause::Other, stage, socket.errorString());
    default:
        return Error(Cause::Other, stage, socket.errorString());
    }
}

// The end of a chunked body that starts at from, its payload appended to body; nullopt while
// incomplete. Throws on a size that is not hexadecimal.
std::optional<qsizetype> chunked_end(const QByteArray& data, qsizetype from, QByteArray& body) {
    body.clear();
    for (qsizetype at = from;;) {
        const qsizetype line_end = data.indexOf("\r\n", at);
        if (line_end < 0)
            return std::nullopt;
        bool ok = false;
        const qsizetype size =
            data.mid(at, line_end - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            throw Error(Cause::NotHttp, Stage::Reading, QStringLiteral("Invalid chunk size"));
        if (size == 0) {
            // Trailers, if any, end with an empty line.
            const qsizetype end = data.indexOf("\r\n\r\n", line_end);
            if (data.mid(line_end, 4) == "\r\n\r\n")
                return line_end + 4;
            return end < 0 ? std::nullopt : std::optional<qsizetype>(end + 4);
        }
        if (data.size() < line_end + 2 + size + 2)
            return std::nullopt;
        body += data.mid(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
}

struct Head {
    Response response;
    qsizetype length = -1; // -1: until close
    bool chunked = false;
    bool close = false;
    qsizetype size = 0; // bytes of the head, blank line included
};

// The head at the front of data; nullopt while incomplete. Throws when it is not HTTP.
std::optional<Head> parse_head(const QByteArray& data, bool head_request) {
    if (!data.startsWith(QByteArray("HTTP/").left(data.size())))
        throw Error(Cause::NotHttp, Stage::Reading, QStringLiteral("Invalid HTTP response"));
    const qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0) {
        if (data.size() > HEAD_LIMIT)
            throw Error(Cause::NotHttp, Stage::Reading, QStringLiteral("Header too long"));
        return std::nullopt;
    }
    const QList<QByteArray> lines = data.left(end).split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    Head head;
    bool ok = false;
    head.response.status = start.value(1).toInt(&ok);
    if (!ok || start.value(1).size() != 3 || !start.value(0).startsWith("HTTP/1."))
        throw Error(Cause::NotHttp, Stage::Reading, QStringLiteral("Invalid HTTP response"));
    head.response.reason = lines.value(0).trimmed().split(' ').mid(2).join(' ');
    head.close = start.value(0) == "HTTP/1.0";
    for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray key = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        head.response.headers.append({key, value});
        const QByteArray k = key.toLower(), v = value.toLower();
        if (k == "content-length")
            head.length = value.toLongLong();
        else if (k == "transfer-encoding")
            head.chunked = v.contains("chunked");
        else if (k == "connection")
            head.close = v == "close" || (head.close && v != "keep-alive");
    }
    const int s = head.response.status;
    if (head_request || s == 204 || s == 304 || (s >= 100 && s < 200)) {
        head.length = 0;
        head.chunked = false;
    }
    head.size = end + 4;
    return head;
}

} // namespace

Error::Error(Cause c, Stage s, const QString& technical)
    : std::runtime_error(technical.toStdString())
    , cause(c)
    , stage(s) {}

QByteArray Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

Endpoint endpoint_for(const QUrl& url, Endpoint base) {
    base.tls = url.scheme() == u"https";
    base.host = url.host();
    base.port = static_cast<quint16>(url.port(base.tls ? 443 : 80));
    return base;
}

QNetworkProxy system_proxy(const QUrl& url) {
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy& proxy : proxies)
        if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy)
            return proxy;
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

QByteArray make_request(const QByteArray& method, const QByteArray& target,
                        const Endpoint& endpoint, const QByteArray& content_type,
                        const QByteArray& body) {
    QByteArray host = endpoint.host.toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (endpoint.port != (endpoint.tls ? 443 : 80))
        host += ':' + QByteArray::number(endpoint.port);
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!content_type.isEmpty())
        out += "Content-Type: " + content_type + "\r\n";
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

Connection::Connection(Endpoint endpoint)
    : endpoint_(std::move(endpoint)) {}

Connection::~Connection() = default;

void Connection::close() {
    if (socket_)
        socket_->abort();
    socket_.reset();
}

void Connection::open() {
    close();
    QSslSocket* tls = nullptr;
    if (endpoint_.tls) {
        tls = new QSslSocket;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!endpoint_.extra_ca_certificates.isEmpty())
            config.addCaCertificates(endpoint_.extra_ca_certificates);
        tls->setSslConfiguration(config);
        tls->setPeerVerifyName(endpoint_.host);
        socket_.reset(tls);
    } else {
        socket_ = std::make_unique<QTcpSocket>();
    }
    socket_->setProxy(endpoint_.proxy);
    QTcpSocket& s = *socket_;
    const auto ready = [&s, tls] {
        return s.state() == QAbstractSocket::ConnectedState && (!tls || tls->isEncrypted());
    };
    const Outcome outcome = pump(
        s, endpoint_.connect_timeout,
        [&] {
            if (tls)
                tls->connectToHostEncrypted(endpoint_.host, endpoint_.port);
            else
                s.connectToHost(endpoint_.host, endpoint_.port);
        },
        ready);
    if (outcome == Outcome::Done) {
        ++connections_;
        return;
    }
    const Error error = outcome == Outcome::TimedOut ? Error(Cause::TimedOut, Stage::Connecting,
                                                             QStringLiteral("Connect timed out"))
                                                     : socket_error(s, Stage::Connecting);
    close();
    throw error;
}

// Whether a kept-alive connection can carry the next request. Lets pending events in first,
// so that a close or reset that already arrived is seen before anything is written.
bool Connection::still_open() {
    if (!socket_)
        return false;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Bytes nobody asked for belong to no request of ours.
    return socket_->state() == QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0 &&
           peer_state(*socket_) == Peer::Quiet;
}

Response Connection::exchange(const QByteArray& request) {
    bool reused = still_open();
    for (;;) {
        if (!reused)
            open();
        try {
            return transact(request, reused);
        } catch (const Error& e) {
            close();
            // Nothing left this machine: the write failed on a connection the peer had closed.
            if (reused && e.stage == Stage::Connecting) {
                reused = false;
                continue;
            }
            throw;
        }
    }
}

Response Connection::transact(const QByteArray& request, bool reused) {
    QTcpSocket& s = *socket_;
    const bool head_request = request.startsWith("HEAD ");
    qint64 written = 0;
    QByteArray data;
    std::optional<Head> head;
    bool complete = false;
    QByteArray chunked_body;
    qsizetype end = 0;

    QMetaObject::Connection count =
        QObject::connect(&s, &QIODevice::bytesWritten, [&](qint64 n) { written += n; });
    if (auto* tls = qobject_cast<QSslSocket*>(&s))
        QObject::connect(tls, &QSslSocket::encryptedBytesWritten, tls,
                         [&](qint64 n) { written += n; });
    const auto progress = [&] {
        data += s.readAll();
        // An interim 1xx answer is skipped.
        while (!complete) {
            if (!head) {
                if (data.isEmpty() || !(head = parse_head(data, head_request)))
                    return false;
                const int status = head->response.status;
                if (status >= 100 && status < 200) {
                    data.remove(0, head->size);
                    head.reset();
                    continue;
                }
            }
            if (head->chunked) {
                if (const auto e = chunked_end(data, head->size, chunked_body)) {
                    end = *e;
                    head->response.body = chunked_body;
                    complete = true;
                }
            } else if (head->length >= 0 && data.size() >= head->size + head->length) {
                end = head->size + head->length;
                head->response.body = data.mid(head->size, head->length);
                complete = true;
            }
            return complete;
        }
        return true;
    };
    const auto done = [&] {
        try {
            return progress();
        } catch (const Error&) {
            return true; // decided below, outside the event loop
        }
    };

    ++requests_;
    const Outcome outcome = pump(
        s, endpoint_.silence_timeout, [&] { s.write(request); }, done);
    QObject::disconnect(count);
    if (auto* tls = qobject_cast<QSslSocket*>(&s))
        QObject::disconnect(tls, &QSslSocket::encryptedBytesWritten, nullptr, nullptr);
    progress(); // throws what done() swallowed

    if (!complete && head && !head->chunked && head->length < 0 && outcome == Outcome::Closed) {
        head->response.body = data.mid(head->size); // the body ran until the close
        head->close = true;
        complete = true;
        end = data.size();
    }
    if (complete) {
        if (head->close || end != data.size())
            close();
        return head->response;
    }
    const Stage stage = !data.isEmpty() ? Stage::Reading
                        : (reused && written == 0 && outcome != Outcome::TimedOut)
                            ? Stage::Connecting
                            : Stage::Waiting;
    if (stage == Stage::Connecting)
        --requests_; // it never went out
    if (outcome == Outcome::TimedOut)
        throw Error(Cause::TimedOut, stage, QStringLiteral("Timed out"));
    if (outcome == Outcome::Closed)
        throw Error(Cause::Closed, stage, QStringLiteral("Connection closed"));
    throw socket_error(s, stage);
}

} // namespace kargolan::net
