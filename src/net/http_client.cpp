/*
 * Builds HTTP/1.1 requests and carries them over one kept-alive socket, ending in a Response or an
 * Error. An exchange first asks whether the old socket can still be used, opens a new one through
 * open_socket if not, and hands the bytes to transact, which runs pump and feeds what arrives to
 * parse_answer. The socket survives an answer only when the answer allows it and no bytes are left
 * over. Requests and connections are counted on the way, and a request that did not go out is
 * taken off the count again.
 */
#include "net/http_client.h"

#include "net/answer.h"
#include "net/connect.h"
#include "net/socket.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>
#include <optional>

namespace kargolan::net {
namespace {

// Seconds only when they come out whole: 30000 ms gives "30 s", 1500 ms stays "1500 ms".
QString duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(d.count() / 1000);
    return QStringLiteral("%1 ms").arg(d.count());
}

} // namespace

// The text is kept as UTF-8, so what() has to be read back as UTF-8.
Error::Error(Cause c, Stage s, const QString& technical)
    : std::runtime_error(technical.toStdString())
    , cause(c)
    , stage(s) {}

// The first match wins when a header is repeated. A header that is present but empty looks the
// same as a missing one.
QByteArray Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// A port written in the url beats the scheme's default. QUrl gives an IPv6 host without its
// brackets; make_request puts them back.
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
    // An IPv6 address needs brackets, or its colons would run into the port's: "::1" with port
    // 9515 becomes "[::1]:9515".
    QByteArray host = endpoint.host.toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (endpoint.port != (endpoint.tls ? 443 : 80))
        host += ':' + QByteArray::number(endpoint.port);
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!content_type.isEmpty())
        out += "Content-Type: " + content_type + "\r\n";
    // A POST or PUT without a body still says "Content-Length: 0", so that the server does not
    // wait for one. The size is in bytes, so body must already be encoded.
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return out + "\r\n" + body;
}

Connection::Connection(Endpoint endpoint)
    : endpoint_(std::move(endpoint)) {}

// Defined here because the header only declares QTcpSocket, and unique_ptr needs the full type to
// delete it.
Connection::~Connection() = default;

void Connection::close() {
    if (socket_)
        socket_->abort();
    socket_.reset();
}

// Whether a kept-alive connection can carry the next request. Lets pending events in first,
// so that a close or reset that already arrived is seen before anything is written.
bool Connection::still_open() {
    if (!socket_)
        return false;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Bytes nobody asked for belong to no request of ours, wherever they wait.
    const QAbstractSocket* hop = first_hop(*socket_);
    // Spoke and Gone both rule the connection out. Unknown is let through: without a descriptor to
    // ask, Qt's own state has to do.
    const Peer peer = peer_state(*socket_);
    return socket_->state() == QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0 &&
           (!hop || hop->bytesAvailable() == 0) && (peer == Peer::Quiet || peer == Peer::Unknown);
}

Response Connection::exchange(const QByteArray& request) {
    bool reused = still_open();
    // Runs twice at most: a retry needs reused to be true and sets it to false.
    for (;;) {
        if (!reused) {
            close();
            // Outside the try: a failure to connect goes straight to the caller, with socket_
            // empty and connections_ unchanged.
            socket_ = open_socket(endpoint_);
            ++connections_;
        }
        try {
            return transact(request, reused);
        } catch (const Error& e) {
            // After a failure the rest of a half-read answer could be taken for the start of the
            // next one, so the socket is not kept.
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
    // An answer to HEAD has no body even when its headers announce a length; the parser has to be
    // told.
    const bool head_request = request.startsWith("HEAD ");
    const qsizetype limit = endpoint_.answer_limit;
    qint64 written = 0;
    QByteArray data;
    AnswerProgress progress;
    std::optional<Answer> answer;
    std::optional<Error> broken; // what the parser threw, thrown once the event loop is left

    // Under TLS both signals add to the same number, so it is no exact size. Only whether it is
    // still zero matters.
    const auto count = [&](qint64 n) {
        written += n;
    };
    const QMetaObject::Connection counted = QObject::connect(&s, &QIODevice::bytesWritten, count);
    QMetaObject::Connection counted_tls;
    if (auto* tls = qobject_cast<QSslSocket*>(&s))
        counted_tls = QObject::connect(tls, &QSslSocket::encryptedBytesWritten, count);
    // Gives true once there is a verdict, and from then on reads nothing more. With a limit of
    // 100, 90 bytes held and 50 waiting, it reads min(50, 11) = 11: the 101st byte is enough to
    // show the excess.
    const auto take = [&](bool closed) {
        if (answer || broken)
            return true;
        // Never more than one byte past the limit in memory, whatever the peer sends. (Qt
        // sets aside as much as it is asked for: never ask for more than has come.)
        data += s.read(std::min<qint64>(s.bytesAvailable(), limit + 1 - data.size()));
        try {
            answer = parse_answer(data, progress, head_request, closed, limit);
        } catch (const Error& e) {
            broken.emplace(e);
        }
        return answer || broken;
    };

    ++requests_;
    const Outcome outcome = pump(
        s, {endpoint_.silence_timeout, endpoint_.exchange_timeout}, [&] { s.write(request); },
        [&] { return take(false); });
    // The socket may outlive this call, while the lambda refers to its local variables.
    QObject::disconnect(counted);
    QObject::disconnect(counted_tls);
    // Picks up bytes that came with the close, and lets an answer that is ended only by the close
    // be completed.
    take(outcome == Outcome::Closed);
    if (broken)
        throw *broken;
    if (answer) {
        // Bytes beyond the answer's size belong to no request, so the connection cannot be reused.
        // close() destroys what s refers to; s must not be used after it.
        if (answer->close || answer->size != data.size())
            close();
        return answer->response;
    }
    const bool timed = outcome == Outcome::TimedOut || outcome == Outcome::TooSlow;
    // Connecting is what makes exchange send again, so it is given only when a reused connection
    // took no byte and no clock ran out. A time-out with nothing written counts as Waiting and is
    // not retried.
    const Stage stage = !data.isEmpty()                      ? Stage::Reading
                        : (reused && written == 0 && !timed) ? Stage::Connecting
                                                             : Stage::Waiting;
    if (stage == Stage::Connecting)
        --requests_; // it never went out
    switch (outcome) {
    case Outcome::TimedOut:
        throw Error(Cause::TimedOut, stage, QStringLiteral("Timed out"));
    case Outcome::TooSlow:
        // An answer that never began is silence, whichever clock ran out first.
        if (data.isEmpty())
            throw Error(Cause::TimedOut, stage, QStringLiteral("Timed out"));
        throw Error(Cause::TooSlow, stage,
                    QStringLiteral("Answer not complete within ") +
                        duration_text(endpoint_.exchange_timeout));
    case Outcome::Closed:
        throw Error(Cause::Closed, stage, QStringLiteral("Connection closed"));
    default:
        throw socket_error(s, stage);
    }
}

} // namespace kargolan::net
