/*
 * Runs one wait on a Qt socket and finds out what Qt and the operating system know about its peer.
 * pump arms two timers and a probe, calls the caller's start, and turns the first event that ends
 * the wait into an Outcome, asking the caller's done first whether the work is complete after all.
 * The probe relies on peer_state, which peeks at the descriptor of the socket that first_hop finds
 * beneath a proxied one. socket_error stands apart and translates the socket's last error for the
 * caller.
 */
#include "net/socket.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#endif

namespace kargolan::net {

// The result belongs to socket or is socket itself, so it must not be kept beyond it.
QAbstractSocket* first_hop(const QTcpSocket& socket) {
    auto* self = const_cast<QTcpSocket*>(&socket);
    if (socket.proxy().type() == QNetworkProxy::NoProxy)
        return self;
    // Under a TLS socket too: its plain socket is proxied, the one beneath it is not.
    const QList<QAbstractSocket*> inner = self->findChildren<QAbstractSocket*>();
    // findChildren searches all levels. For TLS through a proxy it meets the proxied plain socket,
    // which the proxy test passes over, and the direct one, which is returned.
    for (QAbstractSocket* candidate : inner)
        if (candidate->socketType() == QAbstractSocket::TcpSocket &&
            candidate->proxy().type() == QNetworkProxy::NoProxy)
            return candidate;
    return nullptr;
}

Peer peer_state(const QTcpSocket& socket) {
    const QAbstractSocket* hop = first_hop(socket);
    // A hop that is still connecting is Unknown, not Gone, so that callers do not take it for a
    // lost connection.
    if (!hop || hop->state() != QAbstractSocket::ConnectedState || hop->socketDescriptor() < 0)
        return Peer::Unknown;
    char byte = 0;
    // The type that socket() returns differs between Windows and Linux. decltype only names it; no
    // socket is created.
    const auto fd = static_cast<decltype(::socket(0, 0, 0))>(hop->socketDescriptor());
    // MSG_PEEK leaves the byte in place for Qt to read later. Qt's descriptors do not block, so
    // this returns at once.
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK);
    if (n > 0)
        return Peer::Spoke; // bytes still in the system's buffer
    // Zero is the orderly end of the peer's stream. It shows only after the waiting bytes have
    // been read, so data sent before a close is reported as Spoke first.
    if (n == 0)
        return Peer::Gone;
#ifdef Q_OS_WIN
    return WSAGetLastError() == WSAEWOULDBLOCK ? Peer::Quiet : Peer::Gone;
#else
    // "Would block" means connected with nothing to read; another error, such as a reset, means
    // the connection is lost.
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peer::Quiet : Peer::Gone;
#endif
}

Error socket_error(const QTcpSocket& socket, Stage stage) {
    const bool proxied = socket.proxy().type() != QNetworkProxy::NoProxy;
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
        // The list holds what certificate verification found, and the first entry is reported. It
        // is empty when the handshake failed for another reason, which then becomes Other.
        const auto* tls = qobject_cast<const QSslSocket*>(&socket);
        const QList<QSslError> errors = tls ? tls->sslHandshakeErrors() : QList<QSslError>();
        if (!errors.isEmpty())
            return Error(Cause::Certificate, stage,
                         QStringLiteral("Certificate not trusted: ") +
                             errors.first().errorString());
        return Error(Cause::Other, stage, QStringLiteral("TLS: ") + socket.errorString());
    }
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return Error(Cause::ProxyAuth, stage,
                     QStringLiteral("Proxy authentication required: ") + socket.errorString());
    case QAbstractSocket::ProxyConnectionRefusedError:
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyNotFoundError:
    case QAbstractSocket::ProxyProtocolError:
        return Error(Cause::ProxyRefused, stage,
                     QStringLiteral("Proxy refused: ") + socket.errorString());
    case QAbstractSocket::SocketAccessError:
        // What Qt makes of a proxy that answers CONNECT with 403 or 405, or of a SOCKS5 proxy's
        // "not allowed".
        if (proxied)
            return Error(Cause::ProxyRefused, stage,
                         QStringLiteral("Proxy refused: ") + socket.errorString());
        // Without a proxy the refusal is a local one, so no proxy is blamed.
        return Error(Cause::Other, stage, socket.errorString());
    default:
        return Error(Cause::Other, stage, socket.errorString());
    }
}

// Signals and timers are set up before start runs, so that nothing it triggers is missed. loop is
// the context of the connections: they end with it on return, while the socket lives on and the
// captured locals do not.
Outcome pump(QTcpSocket& socket, Limits limits, const std::function<void()>& start,
             const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer silence, total;
    for (QTimer* timer : {&silence, &total}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer); // a coarse timer may fire a little early
    }
    silence.setInterval(limits.silence);
    total.setInterval(limits.total);
    std::optional<Outcome> outcome;
    // The first outcome stays. done() is asked before it is set, so a close that arrives together
    // with the last bytes still counts as Done.
    const auto finish = [&](Outcome o) {
        if (!outcome)
            outcome = done() ? Outcome::Done : o;
        loop.quit();
    };
    // Restarts silence but not total. With limits of 10 s and 30 s, a peer that sends one byte
    // every 9 s does not trip silence, yet ends as TooSlow at 30 s.
    const auto alive = [&] {
        silence.start();
        if (done())
            finish(Outcome::Done);
    };
    QObject::connect(&socket, &QIODevice::readyRead, &loop, alive);
    QObject::connect(&socket, &QIODevice::bytesWritten, &loop, alive);
    if (auto* tls = qobject_cast<QSslSocket*>(&socket))
        QObject::connect(tls, &QSslSocket::encryptedBytesWritten, &loop, alive);
    // Qt emits the error before disconnected, so a failure is recorded as Failed before the later
    // signal could call it Closed.
    QObject::connect(
        &socket, &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError e) {
            finish(e == QAbstractSocket::RemoteHostClosedError ? Outcome::Closed : Outcome::Failed);
        });
    QObject::connect(&socket, &QAbstractSocket::disconnected, &loop,
                     [&] { finish(Outcome::Closed); });
    QObject::connect(&silence, &QTimer::timeout, &loop, [&] { finish(Outcome::TimedOut); });
    QObject::connect(&total, &QTimer::timeout, &loop, [&] { finish(Outcome::TooSlow); });
    // Without this, a reset that wine never reports would pass for silence until the time-out.
    QTimer probe;
    probe.setInterval(std::chrono::milliseconds(100));
    // Left out during a TLS handshake, whose failures Qt reports itself with a more exact error.
    // The probe does not restart silence.
    QObject::connect(&probe, &QTimer::timeout, &loop, [&] {
        const auto* tls = qobject_cast<const QSslSocket*>(&socket);
        if (socket.state() == QAbstractSocket::ConnectedState && (!tls || tls->isEncrypted()) &&
            peer_state(socket) == Peer::Gone)
            finish(Outcome::Closed);
    });
    silence.start();
    total.start();
    probe.start();
    start();
    // The work may be complete without a further signal, for instance when the bytes are already
    // in Qt's buffer.
    if (!outcome && done())
        outcome = Outcome::Done;
    // A socket that had failed before the signals were connected may emit nothing more.
    // UnknownSocketError is also the value before any error, so it proves no failure.
    if (!outcome && socket.state() == QAbstractSocket::UnconnectedState &&
        socket.error() != QAbstractSocket::UnknownSocketError)
        outcome = Outcome::Failed;
    // A quit() called before exec() has no effect, so with an outcome already set the loop must
    // not be entered.
    if (!outcome)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return *outcome;
}

} // namespace kargolan::net
