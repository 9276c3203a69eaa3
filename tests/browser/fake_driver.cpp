// Stands in for ChromeDriver where a test needs to see what is asked of it: answers
// --version, serves /status, and opens a session for any POST /session, writing that
// request's body to new_session.json beside itself. Each Navigate To's body is added as a
// line to navigations.txt there. Other commands answer null; /shutdown ends it. No browser is
// started.

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

QByteArray answer(const QByteArray& value) {
    const QByteArray body = "{\"value\":" + value + '}';
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Answers every whole request in buffer and drops it from there.
void serve(QTcpSocket* socket, QByteArray& buffer) {
    for (;;) {
        const qsizetype head_end = buffer.indexOf("\r\n\r\n");
        if (head_end < 0)
            return;
        const QByteArray head = buffer.left(head_end);
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buffer.size() < head_end + 4 + length)
            return;
        const QByteArray body = buffer.mid(head_end + 4, length);
        buffer.remove(0, head_end + 4 + length);
        const QList<QByteArray> request_line = head.left(head.indexOf('\r')).split(' ');
        const QByteArray method = request_line.value(0), target = request_line.value(1);
        if (target == "/status") {
            socket->write(answer("{\"ready\":true,\"message\":\"ready\"}"));
        } else if (method == "POST" && target == "/session") {
            QFile record(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/new_session.json"));
            if (record.open(QIODevice::WriteOnly))
                record.write(body);
            socket->write(answer("{\"sessionId\":\"F1\",\"capabilities\":{}}"));
        } else if (method == "POST" && target.endsWith("/url")) {
            QFile record(QCoreApplication::applicationDirPath() +
                         QStringLiteral("/navigations.txt"));
            if (record.open(QIODevice::Append))
                record.write(body + '\n');
            socket->write(answer("null"));
        } else if (target == "/shutdown") {
            socket->write(answer("null"));
            socket->flush();
            QCoreApplication::quit();
        } else {
            socket->write(answer("null"));
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quint16 port = 9515;
    for (const QString& argument : QCoreApplication::arguments()) {
        if (argument == u"--version") {
            std::puts("ChromeDriver 131.0.6778.108 (0123abcd-refs/branch-heads/6778@{#2})");
            return 0;
        }
        if (argument.startsWith(u"--port="))
            port = static_cast<quint16>(argument.mid(7).toUInt());
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, port))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            auto* buffer = new QByteArray;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer] {
                *buffer += socket->readAll();
                serve(socket, *buffer);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                delete buffer;
                socket->deleteLater();
            });
        }
    });
    return QCoreApplication::exec();
}
