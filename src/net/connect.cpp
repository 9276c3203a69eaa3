/*
 * Opens a TCP socket, with a proxy tunnel and TLS where the endpoint asks for them, within one
 * time limit. open_socket() resolves the first hop, which is the proxy if there is one and
 * otherwise the host, orders its addresses and hands them to a Race with the time that is left.
 * The race blocks its caller in a local event loop while socket signals and two timers drive it,
 * and either returns the one connected socket or throws an Error. User input is held back during
 * these loops, so clicks cannot re-enter the caller.
 */
#include "net/connect.h"

#include "net/socket.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <optional>
#include <vector>

namespace kargolan::net {
namespace {

// RFC 6761 reserves .invalid and asks resolvers to say at once that it does not exist.
bool never_resolves(QString name) {
    name = name.toLower();
    // A trailing dot marks a fully qualified name, so "host.invalid." must match as well.
    if (name.endsWith(u'.'))
        name.chop(1);
    return name == u"invalid" || name.endsWith(QLatin1String(".invalid"));
}

QList<QHostAddress> system_lookup(const QString& name, std::chrono::milliseconds limit) {
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    std::optional<QHostInfo> info;
    const int id = QHostInfo::lookupHost(name, &loop, [&](const QHostInfo& found) {
        info = found;
        loop.quit();
    });
    timer.start(limit);
    // If the callback has already run, its quit() came before the loop started and would not stop
    // it; exec() would then wait for the timer.
    if (!info)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!info) {
        // The callback refers to locals of this function, so the lookup is called off before they
        // go.
        QHostInfo::abortHostLookup(id);
        throw Error(Cause::TimedOut, Stage::Connecting, QStringLiteral("Name lookup timed out"));
    }
    // A failed lookup gives an empty list, which open_socket() turns into an error naming the host
    // or the proxy.
    return info->error() == QHostInfo::NoError ? info->addresses() : QList<QHostAddress>();
}

std::unique_ptr<QTcpSocket> make_socket(const Endpoint& endpoint, const QNetworkProxy& proxy) {
    std::unique_ptr<QTcpSocket> socket;
    if (endpoint.tls) {
        auto tls = std::make_unique<QSslSocket>();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        // Added to the default certificates, not put in their place.
        if (!endpoint.extra_ca_certificates.isEmpty())
            config.addCaCertificates(endpoint.extra_ca_certificates);
        tls->setSslConfiguration(config);
        // The name, not the address connected to, is what the certificate must show.
        tls->setPeerVerifyName(endpoint.host);
        socket = std::move(tls);
    } else {
        socket = std::make_unique<QTcpSocket>();
    }
    socket->setProxy(proxy);
    return socket;
}

// One connect race: an attempt per address of the first hop, the next one started when the
// last has failed or has not connected within NEXT_ADDRESS_DELAY. The first whose own TCP
// connection stands wins and the rest are dropped; then the winner alone sets up the tunnel
// and TLS.
struct Race {
    Race(const Endpoint& e, QNetworkProxy p, QList<QHostAddress> a)
        : endpoint(e)
        , proxy(std::move(p))
        , addresses(std::move(a)) {}

    // Held by reference: the endpoint must outlive the race.
    const Endpoint& endpoint;
    const QNetworkProxy proxy;
    const QList<QHostAddress> addresses;

    std::vector<std::unique_ptr<QTcpSocket>> attempts;
    QSet<QTcpSocket*> failed;
    QTcpSocket* winner = nullptr;
    qsizetype next = 0;
    std::optional<Error> failure;
    bool finished = false;
    bool ready = false; // the winner carries requests
    QEventLoop loop;
    QTimer stagger;

    bool proxied() const { return proxy.type() != QNetworkProxy::NoProxy; }

    // The first call decides the outcome; later ones, such as a deadline firing after success,
    // change nothing.
    void finish(bool success = false) {
        if (finished)
            return;
        finished = true;
        ready = success;
        stagger.stop();
        loop.quit();
    }

    void start_next() {
        if (winner || finished || next >= addresses.size())
            return;
        const QHostAddress address = addresses[next++];
        QNetworkProxy via = proxy;
        // The proxy's name gives way to one of its resolved addresses, so that each attempt tries
        // a different one.
        if (proxied())
            via.setHostName(address.toString());
        attempts.push_back(make_socket(endpoint, via));
        QTcpSocket* s = attempts.back().get();
        QObject::connect(s, &QAbstractSocket::errorOccurred, &loop, [this, s] { lost(s); });
        QObject::connect(s, &QAbstractSocket::connected, &loop, [this, s] { tunnel_up(s); });
        if (auto* tls = qobject_cast<QSslSocket*>(s))
            QObject::connect(tls, &QSslSocket::encrypted, &loop, [this] { finish(true); });
        // Started before connecting, because connectToHost() may report a failure on the spot;
        // lost() can then start the next attempt or end the race, and both must find the timer
        // already set.
        stagger.start(NEXT_ADDRESS_DELAY);
        // A proxy gets the target's name and looks it up itself; a direct attempt goes to the
        // address being raced.
        if (proxied())
            s->connectToHost(endpoint.host, endpoint.port);
        else
            s->connectToHost(address, endpoint.port);
        // Through a proxy, the race is between connections to the proxy, not between tunnels.
        if (QAbstractSocket* hop = first_hop(*s); hop && hop != s && !failed.contains(s)) {
            QObject::connect(hop, &QAbstractSocket::connected, &loop, [this, s] { hop_up(s); });
            // The hop may have connected before the signal was hooked up, and that signal does not
            // come again.
            if (hop->state() == QAbstractSocket::ConnectedState)
                hop_up(s);
        }
    }

    // Settles the race for s. From here on no other address is tried, even if the winner's tunnel
    // or TLS setup fails later.
    void hop_up(QTcpSocket* s) {
        if (winner || finished || failed.contains(s))
            return;
        winner = s;
        stagger.stop();
        for (const auto& attempt : attempts) {
            if (attempt.get() == s)
                continue;
            // Signals are cut before abort(), so that a dropped attempt cannot report back into
            // the race.
            QObject::disconnect(attempt.get(), nullptr, &loop, nullptr);
            if (QAbstractSocket* hop = first_hop(*attempt); hop && hop != attempt.get())
                QObject::disconnect(hop, nullptr, &loop, nullptr);
            attempt->abort();
        }
    }

    void tunnel_up(QTcpSocket* s) {
        hop_up(s); // when no socket beneath could be found, the tunnel is the first sign
        if (s != winner || finished)
            return;
        // TLS starts only on the winner, once the path to the host stands. The encrypted signal
        // then finishes the race; without TLS, being connected is enough.
        if (auto* tls = qobject_cast<QSslSocket*>(s))
            tls->startClientEncryption();
        else
            finish(true);
    }

    void lost(QTcpSocket* s) {
        if (finished || failed.contains(s) || (winner && s != winner))
            return;
        failed.insert(s);
        // Overwritten by each failure, so when all attempts fail the caller sees the latest one.
        failure.emplace(socket_error(*s, Stage::Connecting));
        if (s == winner)
            return finish();
        if (next < addresses.size())
            return start_next(); // at once: a refusal need not wait its turn
        // With two addresses both under way, the first failure makes 1 of 2 and the race goes on;
        // the second makes 2 of 2 and ends it.
        if (failed.size() == qsizetype(attempts.size()))
            finish();
    }

    std::unique_ptr<QTcpSocket> run(std::chrono::milliseconds limit) {
        stagger.setSingleShot(true);
        QObject::connect(&stagger, &QTimer::timeout, &loop, [this] { start_next(); });
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [this] {
            if (finished)
                return;
            // Replaces an earlier attempt's error: if one address refused and another hung, the
            // caller is told of the timeout.
            failure.emplace(Cause::TimedOut, Stage::Connecting,
                            QStringLiteral("Connect timed out"));
            finish();
        });
        // This timer runs on after a winner is found, so the limit also covers the tunnel and the
        // TLS handshake.
        deadline.start(limit);
        start_next();
        // start_next() may already have ended the race, and a quit() given before exec() would be
        // lost.
        if (!finished)
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        std::unique_ptr<QTcpSocket> kept;
        for (auto& attempt : attempts) {
            // The kept socket outlives this race, so its handlers, which point into the race, are
            // removed before it is handed over.
            QObject::disconnect(attempt.get(), nullptr, &loop, nullptr);
            if (ready && attempt.get() == winner)
                kept = std::move(attempt);
            else
                attempt->abort();
        }
        if (!kept)
            throw failure.value_or(
                Error(Cause::Other, Stage::Connecting, QStringLiteral("No address to connect to")));
        return kept;
    }
};

} // namespace

QList<QHostAddress> interleave(const QList<QHostAddress>& addresses) {
    if (addresses.isEmpty())
        return {};
    // The first address sets the leading family, which keeps the resolver's preference. IPv6 a, b,
    // c followed by IPv4 d becomes a, d, b, c, so one dead family delays the other by a single
    // attempt.
    const auto family = addresses.first().protocol();
    QList<QHostAddress> first, second, out;
    for (const QHostAddress& address : addresses)
        (address.protocol() == family ? first : second).append(address);
    for (qsizetype i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size())
            out.append(first[i]);
        if (i < second.size())
            out.append(second[i]);
    }
    return out;
}

QList<QHostAddress> resolve(const Endpoint& endpoint, const QString& name,
                            std::chrono::milliseconds limit) {
    // A literal address, IPv4 or IPv6, needs no lookup and reaches neither the custom resolver nor
    // the system.
    if (QHostAddress literal; literal.setAddress(name))
        return {literal};
    if (never_resolves(name))
        return {};
    if (endpoint.resolver)
        return endpoint.resolver(name);
    return system_lookup(name, limit);
}

std::unique_ptr<QTcpSocket> open_socket(const Endpoint& endpoint) {
    QElapsedTimer clock;
    clock.start();
    // The application's proxy is fetched up front, because the name to resolve depends on whether
    // there is a proxy.
    const QNetworkProxy proxy = endpoint.proxy.type() == QNetworkProxy::DefaultProxy
                                    ? QNetworkProxy::applicationProxy()
                                    : endpoint.proxy;
    const bool proxied = proxy.type() != QNetworkProxy::NoProxy;
    const QList<QHostAddress> addresses = interleave(
        resolve(endpoint, proxied ? proxy.hostName() : endpoint.host, endpoint.connect_timeout));
    if (addresses.isEmpty()) {
        if (proxied)
            throw Error(Cause::ProxyRefused, Stage::Connecting,
                        QStringLiteral("Proxy refused: Proxy host not found"));
        throw Error(Cause::NameNotFound, Stage::Connecting, QStringLiteral("Host not found"));
    }
    // Lookup and race share one limit: with 10000 ms allowed and 4000 spent on the lookup, the
    // race gets 6000. A custom resolver is not given the limit, so nothing may be left.
    const auto left = endpoint.connect_timeout - std::chrono::milliseconds(clock.elapsed());
    if (left.count() <= 0)
        throw Error(Cause::TimedOut, Stage::Connecting, QStringLiteral("Connect timed out"));
    Race race(endpoint, proxy, addresses);
    return race.run(left);
}

} // namespace kargolan::net
