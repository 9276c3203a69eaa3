#include "browser/webdriver.h"

#include "platform/platform.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

#include <chrono>
#include <thread>

namespace kargolan::browser {

namespace {

constexpr int CONNECT_MS = 5000;
// Longer than ChromeDriver's own page-load limit (300 s), so that its answer comes first.
constexpr int ANSWER_MS = 330000;
constexpr auto DRIVER_EXIT_WAIT = std::chrono::seconds(3);
const QString ELEMENT_KEY = QStringLiteral("element-6066-11e4-a52e-4f735466cecf");

std::runtime_error failure(const QString& text) {
    return std::runtime_error(text.toStdString());
}

// Plain words for the errors a dispatcher can meet; the protocol's own text follows.
QString explain(const QString& name, const QString& message) {
    if (name == u"no such window")
        return QStringLiteral("Окно браузера закрыто");
    if (name == u"invalid session id" || name == u"disconnected" ||
        message.contains(u"chrome not reachable"))
        return QStringLiteral("Браузер закрыт или не отвечает");
    if (name == u"session not created")
        return QStringLiteral("Не удалось открыть Chrome");
    if (message.contains(u"net::ERR_"))
        return QStringLiteral("Страница не открылась");
    if (name == u"timeout")
        return QStringLiteral("Браузер не дождался ответа страницы");
    if (name == u"invalid argument")
        return QStringLiteral("Браузер отверг команду");
    if (name == u"stale element reference" || name == u"no such element")
        return QStringLiteral("Элемент страницы пропал");
    return QStringLiteral("Ошибка браузера");
}

QString first_line(const QString& name, const QString& message) {
    const QString line = message.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (line.isEmpty())
        return name;
    return line.startsWith(name) ? line : name + QStringLiteral(": ") + line;
}

} // namespace

WebDriverError::WebDriverError(const QString& error_name, const QString& message)
    : std::runtime_error((explain(error_name, message) + QStringLiteral(" (") +
                          first_line(error_name, message) + QLatin1Char(')'))
                             .toStdString())
    , name(error_name) {}

struct WebDriver::Http {
    quint16 port;
    std::unique_ptr<QTcpSocket> socket;
    int requests = 0;
    int connections = 0;

    struct Answer {
        int status = 0;
        QByteArray body;
    };

    void connect() {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(CONNECT_MS))
            throw failure(QStringLiteral("Нет связи с ChromeDriver на порту %1: %2")
                              .arg(port)
                              .arg(socket->errorString()));
        ++connections;
    }

    // Reads until the buffer holds n bytes; false when the peer closed or went silent.
    bool fill(QByteArray& buffer, qsizetype n) {
        while (buffer.size() < n) {
            // The last bytes may come together with the close, which fails the wait.
            if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(ANSWER_MS) &&
                socket->bytesAvailable() == 0)
                return false;
            buffer += socket->readAll();
        }
        return true;
    }

    // One exchange; std::nullopt when the connection was found closed before any answer.
    std::optional<Answer> exchange(const QByteArray& request) {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            connect();
        ++requests;
        socket->write(request);
        QByteArray buffer;
        qsizetype head_end = -1;
        while ((head_end = buffer.indexOf("\r\n\r\n")) < 0) {
            if (fill(buffer, buffer.size() + 1))
                continue;
            if (buffer.isEmpty() && socket->state() != QAbstractSocket::ConnectedState)
                return std::nullopt;
            throw failure(QStringLiteral("ChromeDriver не ответил"));
        }
        const QList<QByteArray> lines = buffer.left(head_end).split('\n');
        Answer answer;
        answer.status = lines.value(0).split(' ').value(1).toInt();
        qsizetype length = -1;
        bool chunked = false, close = false;
        for (const QByteArray& line : lines.mid(1)) {
            const QByteArray key = line.left(line.indexOf(':')).trimmed().toLower();
            const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed().toLower();
            if (key == "content-length")
                length = value.toLongLong();
            else if (key == "transfer-encoding")
                chunked = value.contains("chunked");
            else if (key == "connection")
                close = value == "close";
        }
        buffer.remove(0, head_end + 4);
        if (chunked)
            read_chunks(buffer, answer.body);
        else if (length >= 0) {
            if (!fill(buffer, length))
                throw failure(QStringLiteral("ChromeDriver оборвал ответ"));
            answer.body = buffer.left(length);
        } else {
            while (fill(buffer, buffer.size() + 1)) {
            }
            answer.body = buffer;
            close = true;
        }
        if (close)
            socket.reset();
        return answer;
    }

    void read_chunks(QByteArray& buffer, QByteArray& body) {
        for (;;) {
            qsizetype line_end = -1;
            while ((line_end = buffer.indexOf("\r\n")) < 0)
                if (!fill(buffer, buffer.size() + 1))
                    throw failure(QStringLiteral("ChromeDriver оборвал ответ"));
            const qsizetype size =
                buffer.left(line_end).split(';').value(0).trimmed().toLongLong(nullptr, 16);
            if (!fill(buffer, line_end + 2 + size + 2))
                throw failure(QStringLiteral("ChromeDriver оборвал ответ"));
            if (size == 0)
                return;
            body += buffer.mid(line_end + 2, size);
            buffer.remove(0, line_end + 2 + size + 2);
        }
    }

    Answer send(const QByteArray& request) {
        // A kept-alive connection that the service closed meanwhile is opened again once.
        try {
            for (int attempt = 0; attempt < 2; ++attempt)
                if (std::optional<Answer> answer = exchange(request))
                    return *answer;
        } catch (...) {
            socket.reset(); // a late answer must not be read as the next one's
            throw;
        }
        socket.reset();
        throw failure(QStringLiteral("ChromeDriver закрыл соединение"));
    }
};

WebDriver::WebDriver(quint16 port, qint64 driver_pid)
    : http_(std::make_unique<Http>(Http{port, nullptr}))
    , port_(port)
    , pid_(driver_pid) {}

WebDriver::~WebDriver() = default;

int WebDriver::requests() const {
    return http_->requests;
}
int WebDriver::connections() const {
    return http_->connections;
}

QJsonValue WebDriver::command(const QByteArray& method, const QString& path,
                              const QJsonObject& body, bool has_body) {
    const QByteArray payload =
        has_body ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
    QByteArray request = method + ' ' + path.toUtf8() +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) + "\r\n";
    if (has_body)
        request += "Content-Type: application/json; charset=utf-8\r\n";
    if (has_body || method == "POST")
        request += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
    request += "\r\n" + payload;

    const Http::Answer answer = http_->send(request);
    QJsonParseError parse{};
    const QJsonObject reply = QJsonDocument::fromJson(answer.body, &parse).object();
    if (parse.error != QJsonParseError::NoError || !reply.contains(u"value"))
        throw failure(
            QStringLiteral("ChromeDriver ответил непонятно (HTTP %1)").arg(answer.status));
    const QJsonValue value = reply.value(u"value");
    if (answer.status != 200 || (value.isObject() && value.toObject().contains(u"error"))) {
        const QJsonObject error = value.toObject();
        throw WebDriverError(error.value(u"error").toString(QStringLiteral("unknown error")),
                             error.value(u"message").toString());
    }
    return value;
}

QString WebDriver::session_path(const QString& tail) const {
    if (session_.isEmpty())
        throw failure(QStringLiteral("Сеанс браузера не открыт"));
    return QStringLiteral("/session/") + session_ + tail;
}

QJsonObject WebDriver::status() {
    return command("GET", QStringLiteral("/status")).toObject();
}

void WebDriver::new_session(const QStringList& chrome_switches, const QString& chrome_binary) {
    QJsonObject chrome{{QStringLiteral("args"), QJsonArray::fromStringList(chrome_switches)}};
    if (!chrome_binary.isEmpty())
        chrome.insert(QStringLiteral("binary"), chrome_binary);
    const QJsonObject wanted{{QStringLiteral("browserName"), QStringLiteral("chrome")},
                             {QStringLiteral("goog:chromeOptions"), chrome}};
    const QJsonObject body{
        {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("alwaysMatch"), wanted}}}};
    const QJsonValue value = command("POST", QStringLiteral("/session"), body, true);
    session_ = value.toObject().value(u"sessionId").toString();
    if (session_.isEmpty())
        throw failure(QStringLiteral("ChromeDriver не открыл сеанс"));
}

void WebDriver::navigate(const QString& url) {
    command("POST", session_path(QStringLiteral("/url")), {{QStringLiteral("url"), url}}, true);
}

static QStringList element_ids(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& element : value.toArray())
        out.append(element.toObject().value(ELEMENT_KEY).toString());
    return out;
}

QStringList WebDriver::find_elements(const QString& css) {
    const QJsonObject by{{QStringLiteral("using"), QStringLiteral("css selector")},
                         {QStringLiteral("value"), css}};
    return element_ids(command("POST", session_path(QStringLiteral("/elements")), by, true));
}

QStringList WebDriver::find_elements(const QString& from_element, const QString& css) {
    const QJsonObject by{{QStringLiteral("using"), QStringLiteral("css selector")},
                         {QStringLiteral("value"), css}};
    return element_ids(command(
        "POST", session_path(QStringLiteral("/element/%1/elements").arg(from_element)), by, true));
}

QString WebDriver::element_text(const QString& element) {
    return command("GET", session_path(QStringLiteral("/element/%1/text").arg(element))).toString();
}

QJsonValue WebDriver::element_property(const QString& element, const QString& name) {
    return command("GET",
                   session_path(QStringLiteral("/element/%1/property/%2").arg(element, name)));
}

void WebDriver::close_window() {
    command("DELETE", session_path(QStringLiteral("/window")));
}

void WebDriver::quit() {
    if (quit_)
        return;
    quit_ = true;
    std::exception_ptr first;
    try {
        if (!session_.isEmpty())
            command("DELETE", session_path(QString()));
    } catch (...) {
        first = std::current_exception();
    }
    session_.clear();
    if (pid_ > 0) {
        try {
            command("GET", QStringLiteral("/shutdown"));
        } catch (...) {
            // It may go before it answers; the wait below decides.
        }
        http_->socket.reset();
        const auto deadline = std::chrono::steady_clock::now() + DRIVER_EXIT_WAIT;
        while (platform::process_exists(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (platform::process_exists(pid_) && !platform::kill_process(pid_) &&
            platform::process_exists(pid_) && !first)
            first = std::make_exception_ptr(
                failure(QStringLiteral("Не удалось завершить ChromeDriver (pid %1)").arg(pid_)));
    }
    http_->socket.reset();
    if (first)
        std::rethrow_exception(first);
}

} // namespace kargolan::browser
