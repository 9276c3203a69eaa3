/*
 * Serves scripted HTTP answers from a thread of its own, and tunnels CONNECT requests, so that a
 * client can be tried against slow, broken, endless or refusing peers. HttpFake::listen creates
 * the server inside its thread; an accepted socket goes to HttpFakeServer::serve, which gathers
 * bytes, cuts requests off with take_request, asks respond for an answer and writes it in the
 * manner the answer sets. The handler, the request list and the counters are shared between that
 * thread and the test's, so lock_ guards them. ConnectProxy builds its tunnels on ServerThread and
 * open_tunnel.
 */
#include "http_fake.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace kargolan::test {

// The first header of that name wins, in any letter case. A missing one gives an empty array, so
// callers can compare the result without a check.
QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

namespace {

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Parses one complete request off the front of buffer; false while it is incomplete.
bool take_request(QByteArray& buffer, HttpRequest& out) {
    const qsizetype head_end = buffer.indexOf("\r\n\r\n");
    if (head_end < 0)
        return false;
    // Splitting at the line feed leaves a carriage return on each line but the last; the trimmed()
    // calls below take it off.
    const QList<QByteArray> lines = buffer.left(head_end).split('\n');
    HttpRequest request;
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.target = start.value(1);
    // Stays 0 without a Content-Length header, so such a request ends with its head.
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray key = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        request.headers.append({key, value});
        if (key.compare("content-length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    // The 4 is the blank line's "\r\n\r\n". With the head ending at 50 and a length of 10, total
    // is 64: a buffer of 60 bytes has to wait for more, and one of 70 keeps 6 bytes for the next
    // request.
    const qsizetype total = head_end + 4 + length;
    if (buffer.size() < total)
        return false;
    request.body = buffer.mid(head_end + 4, length);
    request.raw = buffer.left(total);
    buffer.remove(0, total);
    out = std::move(request);
    return true;
}

// Content-Length is taken from the body itself, so on a connection that stays open the client can
// tell where this answer ends. The response's own headers are added after the two standard ones
// and do not replace them.
QByteArray render(const HttpResponse& r) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n";
    for (const auto& [key, value] : r.headers)
        out += key + ": " + value + "\r\n";
    out += "\r\n" + r.body;
    return out;
}

// Writes the head at once and then the body in a few pieces, pause apart; closes if asked.
void write_slowly(QTcpSocket* socket, const QByteArray& data, std::chrono::milliseconds pause,
                  bool close) {
    constexpr qsizetype PIECES = 4;
    const qsizetype head = data.indexOf("\r\n\r\n") + 4;
    socket->write(data.left(head));
    // Rounds up so that no more than PIECES pieces are needed: a body of 10 bytes gives (10 + 3) /
    // 4 = 3, sent as 3, 3, 3 and 1 after one, two, three and four pauses.
    const qsizetype size = std::max<qsizetype>(1, (data.size() - head + PIECES - 1) / PIECES);
    for (qsizetype from = head, i = 1; from < data.size(); from += size, ++i) {
        const bool last = from + size >= data.size();
        // The socket is the timer's context, so pieces still due are dropped if it is deleted
        // first. The lambda holds its own copy of data, which outlives this call.
        QTimer::singleShot(pause * i, socket, [=] {
            socket->write(data.mid(from, size));
            if (last && close)
                socket->disconnectFromHost();
        });
    }
}

// Writes piece again and again, each time the last has gone out or every so often, until the
// client has gone.
void write_endlessly(QTcpSocket* socket, const QByteArray& piece, std::chrono::milliseconds every) {
    // Bounds what may wait in the socket when the client reads slowly; without it the loop below
    // would fill memory.
    constexpr qint64 QUEUED = 256 * 1024;
    if (every.count() > 0) {
        // As a child of the socket the timer ends with it.
        auto* timer = new QTimer(socket);
        QObject::connect(timer, &QTimer::timeout, socket, [=] { socket->write(piece); });
        timer->start(every);
        return;
    }
    const auto more = [=] {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < QUEUED)
            socket->write(piece);
    };
    // Each time some bytes have gone out, the queue is topped up again. The direct call after this
    // starts the cycle, since the signal needs a first write.
    QObject::connect(socket, &QIODevice::bytesWritten, socket, more);
    more();
}

// Ends the connection with a reset instead of an orderly close.
void reset(QTcpSocket* socket) {
    // Lingering switched on with a time of 0 makes the system drop the connection with a reset
    // when the socket is closed, so this must be set before abort(). The cast below gives the
    // descriptor the type that the platform's socket() returns.
    linger now{1, 0};
    ::setsockopt(static_cast<decltype(::socket(0, 0, 0))>(socket->socketDescriptor()), SOL_SOCKET,
                 SO_LINGER, reinterpret_cast<const char*>(&now), sizeof now);
    socket->abort();
}

} // namespace

// Works on one accepted connection within the fake's thread. It is a friend of HttpFake, which
// lets it call respond and update the counters.
struct HttpFakeServer {
    static void serve(HttpFake* fake, QTcpSocket* socket, int id) {
        // Shared because on_data is copied, for the signal and for the queued call at the end, and
        // both copies must add to the same partial request.
        auto buffer = std::make_shared<QByteArray>();
        const auto on_data = [=] {
            *buffer += socket->readAll();
            HttpRequest request;
            // One read can hold several requests, or just a part of one, so this goes on until no
            // complete request is left.
            while (take_request(*buffer, request)) {
                // Set before respond, which stores a copy of the request.
                request.connection = id;
                const HttpResponse response = fake->respond(request);
                if (response.raw)
                    socket->write(*response.raw);
                if (!response.endless.isEmpty()) {
                    write_endlessly(socket, response.endless, response.every);
                    return;
                }
                // Close and reset are decided before anything is rendered, so with either of them
                // raw is all that goes out.
                if (response.end == HttpResponse::End::close) {
                    socket->disconnectFromHost();
                    return;
                }
                if (response.end == HttpResponse::End::reset) {
                    // abort() discards what Qt still has buffered, so raw is handed to the system
                    // first.
                    socket->flush();
                    reset(socket);
                    return;
                }
                // The connection stays open, and later requests on it are still answered.
                if (response.silent || response.raw)
                    continue;
                const bool close =
                    request.header("connection").compare("close", Qt::CaseInsensitive) == 0;
                // Waiting on a timer instead of sleeping keeps the thread free for the other
                // connections. A delay takes precedence over trickle when both are set.
                if (response.delay.count() > 0) {
                    QTimer::singleShot(response.delay, socket, [socket, close, response] {
                        socket->write(render(response));
                        if (close)
                            socket->disconnectFromHost();
                    });
                    continue;
                }
                if (response.trickle.count() > 0) {
                    write_slowly(socket, render(response), response.trickle, close);
                    continue;
                }
                socket->write(render(response));
                if (close)
                    socket->disconnectFromHost();
            }
        };
        QObject::connect(socket, &QTcpSocket::readyRead, socket, on_data);
        // Counts bytes as they leave the socket's buffer, not when they are queued, so the total
        // trails the writes.
        QObject::connect(socket, &QIODevice::bytesWritten, socket, [fake](qint64 n) {
            std::lock_guard guard(fake->lock_);
            fake->bytes_sent_ += n;
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [fake, socket] {
            {
                std::lock_guard guard(fake->lock_);
                ++fake->closed_;
            }
            // Deleted later because the socket is still emitting the signal that runs this.
            socket->deleteLater();
        });
        // A TLS socket is handed over after its handshake, possibly with a request waiting.
        if (socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(socket, on_data, Qt::QueuedConnection);
    }
};

HttpFake::HttpFake(Handler handler)
    : handler_(std::move(handler))
    , thread_(std::make_unique<QThread>()) {
    listen();
}

HttpFake::HttpFake(Handler handler, const QSslConfiguration& tls)
    : handler_(std::move(handler))
    , tls_(tls)
    , thread_(std::make_unique<QThread>()) {
    listen();
}

HttpFake::HttpFake(Handler handler, const QHostAddress& address, quint16 port)
    : handler_(std::move(handler))
    , address_(address)
    , port_(port)
    , thread_(std::make_unique<QThread>()) {
    listen();
}

// Reads address_, port_ and tls_, so the constructors fill them in before calling it. The blocking
// call means that server_ and port_ are set when the constructor returns; the thread has to be
// running by then, or the call would wait forever.
void HttpFake::listen() {
    thread_->setObjectName(QStringLiteral("http-fake"));
    thread_->start();
    // Has no parent, because an object with a parent cannot be moved to another thread.
    auto* context = new QObject;
    context->moveToThread(thread_.get());
    QMetaObject::invokeMethod(
        context,
        [this, context] {
            if (tls_) {
                auto* tls_server = new QSslServer(context);
                tls_server->setSslConfiguration(*tls_);
                server_ = tls_server;
            } else {
                server_ = new QTcpServer(context);
            }
            if (!server_->listen(address_, port_))
                qFatal("HttpFake: cannot listen on %s port %d", qPrintable(address_.toString()),
                       port_);
            // Replaces a requested 0 with the port that the system chose, which url() and port()
            // then report.
            port_ = server_->serverPort();
            // May run twice for one connection, once for each signal below; the second run finds
            // the queue empty and does nothing.
            const auto take_connections = [this] {
                while (QTcpSocket* socket = server_->nextPendingConnection()) {
                    int id = 0;
                    {
                        std::lock_guard guard(lock_);
                        id = ++connections_;
                    }
                    HttpFakeServer::serve(this, socket, id);
                }
            };
            QObject::connect(server_, &QTcpServer::newConnection, server_, take_connections);
            // A TLS server queues a connection only after its handshake, and says so here.
            QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, server_,
                             take_connections);
        },
        Qt::BlockingQueuedConnection);
}

// The server and its sockets must be deleted in the thread they live in, and before quit(), while
// its event loop can still run the call. Once wait() returns nothing runs there, so the context
// can be deleted from here. Destroying the fake from a handler would deadlock, as that is the same
// thread.
HttpFake::~HttpFake() {
    QObject* context = server_->parent();
    QMetaObject::invokeMethod(
        context, [context] { qDeleteAll(context->children()); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete context;
}

// Applies from the next request; a handler already running goes on as the copy that respond took.
void HttpFake::set_handler(Handler handler) {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
}

QUrl HttpFake::url(const QString& path) const {
    const QString scheme = tls_ ? QStringLiteral("https") : QStringLiteral("http");
    QString host = address_.toString();
    if (address_.protocol() == QAbstractSocket::IPv6Protocol)
        host = u'[' + host + u']';
    return QUrl(QStringLiteral("%1://%2:%3%4").arg(scheme, host).arg(port_).arg(path));
}

// Returns a copy, so the caller can walk it while the server's thread records more.
QList<HttpRequest> HttpFake::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

int HttpFake::connections() const {
    std::lock_guard guard(lock_);
    return connections_;
}

int HttpFake::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

qint64 HttpFake::bytes_sent() const {
    std::lock_guard guard(lock_);
    return bytes_sent_;
}

// The handler stays. Connections open at this point still add to closed_ when they end, so
// closed() can then exceed connections(), and new connections are numbered from 1 again.
void HttpFake::clear() {
    std::lock_guard guard(lock_);
    requests_.clear();
    connections_ = 0;
    closed_ = 0;
    bytes_sent_ = 0;
}

// Records the request first, so the handler already finds it in requests(). The handler runs after
// the lock is released and may therefore call the fake's own methods, set_handler included; while
// it runs, the other connections wait.
HttpResponse HttpFake::respond(const HttpRequest& request) {
    Handler handler;
    {
        std::lock_guard guard(lock_);
        requests_.append(request);
        handler = handler_;
    }
    if (!handler)
        return HttpResponse{.status = 404, .content_type = "text/plain", .body = "no handler"};
    return handler(request);
}

// Uses the upstream socket's state as the stage of the tunnel: unconnected while the CONNECT head
// is read, then connecting, then connected and relaying.
struct ConnectProxyServer {
    static void serve(ConnectProxy* proxy, QTcpSocket* client) {
        auto head = std::make_shared<QByteArray>();
        QTcpSocket* upstream = open_tunnel(client, [proxy] {
            std::lock_guard guard(proxy->lock_);
            ++proxy->closed_;
        });
        QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, head] {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            // A client may send its first tunnel bytes along with the head or while the connection
            // is being made. They go out here, in order, before later reads are relayed.
            upstream->write(*head + client->readAll()); // what came after the CONNECT head
            head->clear();
        });
        QObject::connect(client, &QTcpSocket::readyRead, client, [=] {
            if (upstream->state() == QAbstractSocket::ConnectedState) {
                upstream->write(client->readAll());
                return;
            }
            if (upstream->state() != QAbstractSocket::UnconnectedState)
                return; // bytes wait in the client socket until the tunnel stands
            *head += client->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray line = head->left(head->indexOf("\r\n"));
            head->remove(0, end + 4);
            {
                std::lock_guard guard(proxy->lock_);
                // Recorded before the decision below, so refused requests show up in requests()
                // too.
                proxy->requests_.append(line);
            }
            const QList<QByteArray> words = line.split(' ');
            const QByteArray target = words.value(1);
            // "localhost:8443" splits into the host "localhost" and port 8443. The last colon
            // counts, so any earlier ones stay with the host.
            const qsizetype colon = target.lastIndexOf(':');
            if (proxy->refuse_ || words.value(0) != "CONNECT" || colon < 0) {
                client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            upstream->connectToHost(QString::fromLatin1(target.left(colon)),
                                    target.mid(colon + 1).toUShort());
        });
    }
};

ConnectProxy::ConnectProxy(bool refuse)
    : refuse_(refuse)
    , server_(std::make_unique<ServerThread>(
          QStringLiteral("connect-proxy"),
          [this](QTcpSocket* socket) { ConnectProxyServer::serve(this, socket); })) {}

ConnectProxy::~ConnectProxy() = default;

QNetworkProxy ConnectProxy::proxy() const {
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server_->port());
}

QList<QByteArray> ConnectProxy::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

int ConnectProxy::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

// Compares the whole target, query included: a page "/a" does not answer "/a?x=1". If a path is
// listed twice the first entry wins.
HttpFake::Handler serve_pages(QList<QPair<QByteArray, QByteArray>> pages) {
    return [pages = std::move(pages)](const HttpRequest& request) {
        for (const auto& [path, body] : pages)
            if (request.target == path)
                return HttpResponse{.status = 200, .body = body};
        return HttpResponse{.status = 404, .content_type = "text/plain", .body = "not found"};
    };
}

} // namespace kargolan::test
