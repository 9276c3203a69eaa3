// The connection itself: direct and through either kind of proxy, the socket its liveness
// check asks the system about, and the order and pace addresses are tried in.

#include "net/connect.h"
#include "net/http_client.h"
#include "net/socket.h"

#include "black_hole.h"
#include "http_fake.h"
#include "socks5_proxy.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <initializer_list>
#include <memory>

using namespace kargolan;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;

namespace {

const QByteArray OK_ANSWER = R"({"ok":true})";

HttpResponse ok(const HttpRequest&) {
    return {.content_type = "application/json", .body = OK_ANSWER};
}

// The fake server and, when a row asks for one, the proxy in front of it.
struct Route {
    explicit Route(const QString& kind)
        : server(ok) {
        endpoint = net::endpoint_for(server.url());
        endpoint.connect_timeout = endpoint.silence_timeout = 5s;
        if (kind == u"http connect") {
            http = std::make_unique<test::ConnectProxy>();
            endpoint.proxy = http->proxy();
        } else if (kind == u"socks5") {
            socks = std::make_unique<test::Socks5Proxy>();
            endpoint.proxy = socks->proxy();
        }
    }

    quint16 first_hop_port() const {
        return http ? http->proxy().port() : socks ? socks->port() : server.port();
    }
    // Connections the first hop has seen end.
    int first_hop_closed() const {
        return http ? http->closed() : socks ? socks->closed() : server.closed();
    }
    // Connections the first hop was asked for.
    int first_hop_connections() const {
        return http    ? int(http->requests().size())
               : socks ? socks->connections()
                       : server.connections();
    }

    test::HttpFake server;
    std::unique_ptr<test::ConnectProxy> http;
    std::unique_ptr<test::Socks5Proxy> socks;
    net::Endpoint endpoint;
};

// One row per way to reach the server, each named by what Route takes.
void add_route_rows() {
    QTest::addColumn<QString>("route");
    QTest::newRow("direct") << QStringLiteral("direct");
    QTest::newRow("http connect") << QStringLiteral("http connect");
    QTest::newRow("socks5") << QStringLiteral("socks5");
}

QByteArray get(const net::Endpoint& endpoint, const QByteArray& target = "/") {
    return net::make_request("GET", target, endpoint);
}

} // namespace

class TestConnection : public QObject {
    Q_OBJECT
private slots:
    void addresses_take_turns_by_family_data();
    void addresses_take_turns_by_family();
    void next_address_waits_its_turn_data();
    void next_address_waits_its_turn();
    void liveness_is_asked_of_the_first_hops_socket_data();
    void liveness_is_asked_of_the_first_hops_socket();
    void kept_alive_through_any_route_data();
    void kept_alive_through_any_route();
};

void TestConnection::addresses_take_turns_by_family_data() {
    QTest::addColumn<QStringList>("given");
    QTest::addColumn<QStringList>("tried");
    const auto ips = [](std::initializer_list<const char*> texts) {
        QStringList out;
        for (const char* text : texts)
            out.append(QString::fromLatin1(text));
        return out;
    };
    QTest::newRow("IPv6 first")
        << ips({"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2", "192.0.2.3"})
        << ips({"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "192.0.2.3"});
    QTest::newRow("IPv4 first") << ips({"192.0.2.1", "2001:db8::1", "2001:db8::2"})
                                << ips({"192.0.2.1", "2001:db8::1", "2001:db8::2"});
    QTest::newRow("one family keeps its order")
        << ips({"192.0.2.2", "192.0.2.1"}) << ips({"192.0.2.2", "192.0.2.1"});
    QTest::newRow("none") << QStringList() << QStringList();
}

void TestConnection::addresses_take_turns_by_family() {
    QFETCH(QStringList, given);
    QFETCH(QStringList, tried);
    QList<QHostAddress> addresses;
    for (const QString& address : given)
        addresses.append(QHostAddress(address));
    QStringList out;
    for (const QHostAddress& address : net::interleave(addresses))
        out.append(address.toString());
    QCOMPARE(out, tried);
}

void TestConnection::next_address_waits_its_turn_data() {
    QTest::addColumn<QString>("first"); // what the first address does; the second answers
    QTest::addColumn<bool>("waits");    // whether the second is dialled only after the delay
    QTest::newRow("first answers promptly: it wins alone") << QStringLiteral("answers") << false;
    QTest::newRow("first black-holed: the second after the delay")
        << QStringLiteral("black hole") << true;
    QTest::newRow("first refused: the second at once") << QStringLiteral("refuses") << false;
}

// Two addresses of one name, both served on one port: 127.0.0.2 first, then 127.0.0.1.
void TestConnection::next_address_waits_its_turn() {
    QFETCH(QString, first);
    QFETCH(bool, waits);
    test::HttpFake second(ok);
    const quint16 port = second.port();
    const QHostAddress first_address(QStringLiteral("127.0.0.2"));
    std::unique_ptr<test::HttpFake> answering;
    std::unique_ptr<test::BlackHole> hole;
    if (first == u"answers") {
        answering = std::make_unique<test::HttpFake>(ok, first_address, port);
    } else if (first == u"black hole") {
        hole = std::make_unique<test::BlackHole>(first_address, port);
        QVERIFY(hole->ready());
    }
    net::Endpoint endpoint;
    endpoint.host = QStringLiteral("loads.race.test");
    endpoint.port = port;
    endpoint.connect_timeout = 5s;
    endpoint.resolver = [&](const QString&) {
        return QList<QHostAddress>{first_address, QHostAddress(QHostAddress::LocalHost)};
    };

    QElapsedTimer clock;
    clock.start();
    const std::unique_ptr<QTcpSocket> socket = net::open_socket(endpoint);
    const auto took = std::chrono::milliseconds(clock.elapsed());
    QCOMPARE(socket->peerAddress(),
             answering ? first_address : QHostAddress(QHostAddress::LocalHost));
    // RFC 8305's pause between attempts; Qt's coarse timers may fire 5 % early.
    const auto delay = 250ms;
    if (waits)
        QVERIFY2(took >= delay * 9 / 10, qPrintable(QString::number(took.count())));
    else
        QVERIFY2(took < delay, qPrintable(QString::number(took.count())));
    if (answering) {
        QTest::qWait(int(2 * delay.count())); // the second is never dialled
        QCOMPARE(answering->connections(), 1);
        QCOMPARE(second.connections(), 0);
    }
}

void TestConnection::liveness_is_asked_of_the_first_hops_socket_data() {
    add_route_rows();
}

// The check that wine needs: the system itself says whether the peer is still there, on the
// socket that really talks to the first hop, whatever the proxy.
void TestConnection::liveness_is_asked_of_the_first_hops_socket() {
    QFETCH(QString, route);
    Route r(route);
    r.server.set_handler([](const HttpRequest&) {
        return HttpResponse{.raw = QByteArray(), .end = HttpResponse::End::close};
    });
    const std::unique_ptr<QTcpSocket> socket = net::open_socket(r.endpoint);
    QAbstractSocket* hop = net::first_hop(*socket);
    QVERIFY(hop);
    QCOMPARE(hop->peerPort(), r.first_hop_port());
    QCOMPARE(net::peer_state(*socket), net::Peer::Quiet);

    // The server closes on the request; no event loop runs here to let Qt see it first.
    socket->write(get(r.endpoint));
    QVERIFY(socket->waitForBytesWritten(5000));
    hop->flush(); // a proxied socket's bytes may wait in the socket beneath
    net::Peer peer = net::Peer::Quiet;
    for (int i = 0; i < 100 && peer == net::Peer::Quiet; ++i) {
        QThread::msleep(20);
        peer = net::peer_state(*socket);
    }
    QCOMPARE(peer, net::Peer::Gone);
}

void TestConnection::kept_alive_through_any_route_data() {
    add_route_rows();
}

void TestConnection::kept_alive_through_any_route() {
    QFETCH(QString, route);
    Route r(route);
    net::Connection connection(r.endpoint);
    // The answer's body, or what went wrong, which a failed comparison then shows.
    const auto exchanged = [&] {
        try {
            return connection.exchange(get(r.endpoint)).body;
        } catch (const net::Error& e) {
            return QByteArray("failed: ") + e.what();
        }
    };
    for (int i = 0; i < 3; ++i)
        QCOMPARE(exchanged(), OK_ANSWER);
    QCOMPARE(connection.connections(), 1);
    QCOMPARE(r.first_hop_connections(), 1);

    // Once the server has closed after an answer, without saying so, the next request goes on
    // a new connection, and once.
    r.server.set_handler([](const HttpRequest&) {
        return HttpResponse{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + OK_ANSWER,
                            .end = HttpResponse::End::close};
    });
    QCOMPARE(exchanged(), OK_ANSWER);
    // A close still on its way when the next request leaves cannot be told from one that
    // comes after it: the test lets it arrive, and the connection lies idle meanwhile. No event
    // loop runs, so only the system knows of the close: wine's loop does not see it in the one
    // pass before the next request, and the request would go out on the closed connection.
    for (int i = 0; i < 250 && r.first_hop_closed() < 1; ++i)
        QThread::msleep(20);
    QCOMPARE(r.first_hop_closed(), 1);
    r.server.set_handler(ok);
    QCOMPARE(exchanged(), OK_ANSWER);
    QCOMPARE(connection.connections(), 2);
    QCOMPARE(connection.requests(), 5);
    QCOMPARE(r.server.requests().size(), 5);
    QCOMPARE(r.first_hop_connections(), 2);
}

KARGOLAN_TEST_MAIN(QCoreApplication, TestConnection)
#include "tst_connection.moc"
