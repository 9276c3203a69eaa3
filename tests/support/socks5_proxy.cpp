/*
 * Acts as a SOCKS5 proxy that can ask for a password or refuse requests, and keeps a record of
 * what it was asked for. ServerThread hands each client to Socks5Server::serve, which pairs it
 * with an upstream socket from open_tunnel. Incoming bytes gather in a buffer, and step moves the
 * connection through its stages as complete messages arrive; after that the bytes are relayed both
 * ways. The counters and the request list are written in the server's thread and read from the
 * test's, under lock_.
 */
#include "socks5_proxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <initializer_list>
#include <optional>

namespace kargolan::test {
namespace {

constexpr char VERSION = 0x05;
constexpr char NO_AUTH = 0x00, USER_PASSWORD = 0x02;
constexpr char NO_ACCEPTABLE = char(0xFF);
constexpr char SUCCEEDED = 0x00, NOT_ALLOWED = 0x02, REFUSED = 0x05;

// Passes the length explicitly, since these messages contain zero bytes that would end a C string.
QByteArray bytes(std::initializer_list<char> list) {
    return QByteArray(list.begin(), qsizetype(list.size()));
}

// Always 10 bytes: four of header, an IPv4 address and a port, both in network order. Port 8080
// goes out as 0x1F 0x90. The refusals leave the address and port at zero.
QByteArray reply(char code, const QHostAddress& bound = QHostAddress(QHostAddress::AnyIPv4),
                 quint16 port = 0) {
    QByteArray out = bytes({VERSION, code, 0x00, 0x01});
    const quint32 ip = qToBigEndian(bound.toIPv4Address());
    out += QByteArray(reinterpret_cast<const char*>(&ip), 4);
    const quint16 p = qToBigEndian(port);
    return out + QByteArray(reinterpret_cast<const char*>(&p), 2);
}

struct Target {
    QString host;
    quint16 port = 0;
    qsizetype size = 0; // bytes of the request
};

// The CONNECT request at the front of buffer; nullopt while incomplete. host empty: not one.
std::optional<Target> take_request(const QByteArray& buffer) {
    // Five bytes reach as far as the length of a host name, which is read below.
    if (buffer.size() < 5)
        return std::nullopt;
    const auto byte = [&](qsizetype i) {
        return quint8(buffer[i]);
    };
    Target target;
    qsizetype at = 4;
    // An empty target has size 0, so the caller removes nothing from the buffer, records ":0" and
    // answers with a refusal.
    if (buffer[0] != VERSION || buffer[1] != 0x01)
        return Target{};
    if (byte(3) == 0x01) {
        if (buffer.size() < at + 6)
            return std::nullopt;
        target.host = QHostAddress(qFromBigEndian<quint32>(buffer.constData() + at)).toString();
        at += 4;
    } else if (byte(3) == 0x03) {
        // For "example.org" the length is 11, so 4 + 1 + 11 + 2 = 18 bytes are needed; the name
        // starts at 5, the port at 16.
        const qsizetype length = byte(4);
        if (buffer.size() < at + 1 + length + 2)
            return std::nullopt;
        target.host = QString::fromLatin1(buffer.mid(at + 1, length));
        at += 1 + length;
    } else if (byte(3) == 0x04) {
        if (buffer.size() < at + 18)
            return std::nullopt;
        target.host =
            QHostAddress(reinterpret_cast<const quint8*>(buffer.constData() + at)).toString();
        at += 16;
    } else {
        return Target{};
    }
    target.port = qFromBigEndian<quint16>(buffer.constData() + at);
    target.size = at + 2;
    return target;
}

} // namespace

struct Socks5Server {
    // Passed through in this order; password is left out when the proxy asks for none.
    enum class Stage { greeting, password, request, connecting, relaying };

    static void serve(Socks5Proxy* proxy, QTcpSocket* client) {
        // The stage and buffer are shared by the handlers below and live as long as those
        // connections do.
        auto stage = std::make_shared<Stage>(Stage::greeting);
        auto buffer = std::make_shared<QByteArray>();
        QTcpSocket* upstream = open_tunnel(client, [proxy] {
            std::lock_guard guard(proxy->lock_);
            ++proxy->closed_;
        });
        QObject::connect(upstream, &QTcpSocket::connected, client, [=] {
            client->write(reply(SUCCEEDED, upstream->localAddress(), upstream->localPort()));
            *stage = Stage::relaying;
            upstream->write(*buffer); // what came after the request
            buffer->clear();
        });
        QObject::connect(upstream, &QAbstractSocket::errorOccurred, client, [=] {
            // Errors are also reported when an established tunnel is closed. A reply at that point
            // would end up among the relayed bytes.
            if (*stage != Stage::connecting)
                return;
            client->write(reply(REFUSED));
            client->disconnectFromHost();
        });
        QObject::connect(client, &QTcpSocket::readyRead, client, [=] {
            *buffer += client->readAll();
            step(proxy, client, upstream, *stage, *buffer);
        });
    }

    // The stages are separate ifs, not an else chain, so a client that sends several messages at
    // once is taken through them in one call. An incomplete message returns with the buffer
    // untouched, and the next read tries again.
    static void step(Socks5Proxy* proxy, QTcpSocket* client, QTcpSocket* upstream, Stage& stage,
                     QByteArray& buffer) {
        const bool wants_password = proxy->mode_ == Socks5Proxy::Mode::password;
        if (stage == Stage::relaying) {
            upstream->write(buffer);
            buffer.clear();
            return;
        }
        if (stage == Stage::greeting) {
            // The second byte is the number of methods: 05 02 00 02 offers two and needs 4 bytes.
            // The cast to quint8 keeps counts above 127 from turning negative where char is
            // signed.
            if (buffer.size() < 2 || buffer.size() < 2 + quint8(buffer[1]))
                return;
            const QByteArray methods = buffer.mid(2, quint8(buffer[1]));
            buffer.remove(0, 2 + methods.size());
            // Exactly one method is accepted, according to the mode; a client that does not offer
            // it is turned away.
            const char method = wants_password ? USER_PASSWORD : NO_AUTH;
            if (!methods.contains(method)) {
                client->write(bytes({VERSION, NO_ACCEPTABLE}));
                client->disconnectFromHost();
                return;
            }
            client->write(bytes({VERSION, method}));
            stage = wants_password ? Stage::password : Stage::request;
        }
        if (stage == Stage::password) {
            // version 1, user name and password, each after its length
            if (buffer.size() < 2 || buffer.size() < 3 + quint8(buffer[1]))
                return;
            // The check above ensures that the password's length byte has arrived. With a user
            // name of 4 bytes and a password of 6, that byte is at 6, the password starts at 7 and
            // the message takes 13.
            const qsizetype user_size = quint8(buffer[1]);
            const qsizetype password_size = quint8(buffer[2 + user_size]);
            if (buffer.size() < 3 + user_size + password_size)
                return;
            const bool good = buffer.mid(2, user_size) == Socks5Proxy::USER &&
                              buffer.mid(3 + user_size, password_size) == Socks5Proxy::PASSWORD;
            buffer.remove(0, 3 + user_size + password_size);
            client->write(bytes({0x01, good ? char(0x00) : char(0x01)}));
            if (!good) {
                client->disconnectFromHost();
                return;
            }
            stage = Stage::request;
        }
        if (stage == Stage::request) {
            const std::optional<Target> target = take_request(buffer);
            if (!target)
                return;
            buffer.remove(0, target->size);
            {
                std::lock_guard guard(proxy->lock_);
                // Requests that are about to be refused are recorded as well.
                proxy->requests_.append(target->host.toLatin1() + ':' +
                                        QByteArray::number(target->port));
            }
            if (target->host.isEmpty() || proxy->mode_ == Socks5Proxy::Mode::refuse) {
                client->write(reply(NOT_ALLOWED));
                client->disconnectFromHost();
                return;
            }
            // Set before connecting, so that the error handler answers a failure. Until the
            // connection stands, step leaves new bytes in the buffer, and the connected handler
            // sends them on.
            stage = Stage::connecting;
            upstream->connectToHost(target->host, target->port);
        }
    }
};

Socks5Proxy::Socks5Proxy(Mode mode)
    : mode_(mode)
    , server_(std::make_unique<ServerThread>(QStringLiteral("socks5-proxy"),
                                             [this](QTcpSocket* socket) {
                                                 {
                                                     // Counted on acceptance, before the greeting, so
                                                     // clients that never complete the handshake are
                                                     // included.
                                                     std::lock_guard guard(lock_);
                                                     ++connections_;
                                                 }
                                                 Socks5Server::serve(this, socket);
                                             })) {}

Socks5Proxy::~Socks5Proxy() = default;

quint16 Socks5Proxy::port() const {
    return server_->port();
}

QNetworkProxy Socks5Proxy::proxy() const {
    return QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), port());
}

QList<QByteArray> Socks5Proxy::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

int Socks5Proxy::connections() const {
    std::lock_guard guard(lock_);
    return connections_;
}

int Socks5Proxy::closed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

} // namespace kargolan::test
