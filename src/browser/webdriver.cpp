/*
 * Drives Chrome by sending WebDriver commands as HTTP requests to a ChromeDriver on the loopback
 * address. Every request goes through command, which returns the answer's "value" or throws:
 * WebDriverError for an error the driver reports, DriverGone when the connection shows the driver
 * is gone, a plain runtime_error for a slow or unreadable answer. new_session must succeed before
 * page and element methods are used, since they take the session id through session_path; quit
 * clears it and, given a process id, also ends the driver. browser_gone tells callers which
 * failures mean that the browser can no longer be used.
 */
#include "browser/webdriver.h"

#include "net/http_client.h"
#include "platform/platform.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>

#include <chrono>
#include <thread>

namespace kargolan::browser {

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};
// How long quit lets the driver process leave by itself after the shutdown request before killing
// it.
constexpr auto DRIVER_EXIT_WAIT = std::chrono::seconds(3);
// The key under which the WebDriver standard wraps an element's id in JSON; element_ids takes the
// id out from under it.
const QString ELEMENT_KEY = QStringLiteral("element-6066-11e4-a52e-4f735466cecf");

std::runtime_error failure(const QString& text) {
    return std::runtime_error(text.toStdString());
}

// The message is searched as well as the name, because "chrome not reachable" can arrive under a
// more general error name. A closed window is left out here: explain has its own words for it, and
// WebDriverError adds it to browser_gone itself.
bool browser_lost(const QString& name, const QString& message) {
    return name == u"invalid session id" || name == u"disconnected" ||
           message.contains(u"chrome not reachable");
}

// Plain words for the errors a dispatcher can meet; the protocol's own text follows.
QString explain(const QString& name, const QString& message) {
    // The order decides when several tests fit: "session not created" with "chrome not reachable"
    // in its message is reported as a closed browser, and an "unknown error" that mentions
    // net::ERR_NAME_NOT_RESOLVED as a page that did not open.
    if (name == u"no such window")
        return QStringLiteral("Окно браузера закрыто");
    if (browser_lost(name, message))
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

// The first line that says why. ChromeDriver often gives only the error's name first and the
// reason on a later line ("from disconnected: unable to connect to renderer"); lines in
// brackets are its version notes.
QString first_line(const QString& name, const QString& message) {
    // For the name "unknown error" and the lines "unknown error:" and "from disconnected: unable
    // to connect to renderer", the first leaves only ":" and is skipped; the second loses "from "
    // and is returned as the reason.
    const QStringList lines = message.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i].trimmed();
        if (i > 0) {
            if (line.startsWith(QLatin1Char('(')))
                continue;
            if (line.startsWith(u"from "))
                line = line.mid(5);
            if (line.startsWith(u"unknown error:"))
                line = line.mid(14).trimmed();
        }
        // What remains once the error's name is taken off; nothing, or a lone colon, means that
        // the line gives no reason.
        const QString rest = line.startsWith(name) ? line.mid(name.size()) : line;
        if (rest.isEmpty() || rest.trimmed() == u":")
            continue;
        if (i > 0)
            return line;
        // The opening line always carries the name: "timeout" with "renderer is slow" becomes
        // "timeout: renderer is slow". Later lines are returned without it, as they may name a
        // cause of their own.
        return line.startsWith(name) ? line : name + QStringLiteral(": ") + line;
    }
    return name;
}

// Whole seconds are shown as seconds, the rest in milliseconds: 5000 gives "5 с", 1500 gives "1500
// мс".
QString duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return QStringLiteral("%1 с").arg(d.count() / 1000);
    return QStringLiteral("%1 мс").arg(d.count());
}

// Our words for a connection to the service that failed, the technical text in parentheses.
// A refused or hung-up connection means the driver is gone; a slow or garbled answer does not.
[[noreturn]] void throw_transport_failure(const net::Error& e, quint16 port,
                                          std::chrono::milliseconds answer_timeout) {
    const QString technical = QStringLiteral(" (") + QString::fromUtf8(e.what()) + u')';
    const auto gone = [](const QString& text) {
        return DriverGone(text.toStdString());
    };
    // Tested before the cause: while connecting, even a time-out means that nobody serves the
    // port, whereas a time-out after that only means a slow driver.
    if (e.stage == net::Stage::Connecting)
        throw gone(QStringLiteral("Нет связи с ChromeDriver на порту %1").arg(port) + technical);
    switch (e.cause) {
    case net::Cause::Closed:
        throw gone((e.stage == net::Stage::Reading
                        ? QStringLiteral("ChromeDriver оборвал ответ")
                        : QStringLiteral("ChromeDriver закрыл соединение, не ответив")) +
                   technical);
    case net::Cause::TimedOut:
        throw failure(QStringLiteral("ChromeDriver не ответил за ") +
                      duration_text(answer_timeout) + technical);
    case net::Cause::TooSlow:
        throw failure(QStringLiteral("ChromeDriver не прислал ответ целиком за ") +
                      duration_text(answer_timeout) + technical);
    case net::Cause::NotHttp:
        throw failure(QStringLiteral("ChromeDriver ответил непонятно") + technical);
    case net::Cause::TooLarge:
        throw failure(QStringLiteral("ChromeDriver прислал слишком большой ответ") + technical);
    default:
        throw failure(QStringLiteral("Сбой связи с ChromeDriver") + technical);
    }
}

// Used both for the connection and for each request built in command, so the two agree on host and
// port.
net::Endpoint driver_endpoint(quint16 port, std::chrono::milliseconds answer_timeout) {
    net::Endpoint endpoint;
    // The numeric address needs no name lookup and does not depend on how this machine resolves
    // "localhost".
    endpoint.host = QHostAddress(QHostAddress::LocalHost).toString();
    endpoint.port = port;
    endpoint.proxy = QNetworkProxy(QNetworkProxy::NoProxy); // loopback: never a proxy
    endpoint.connect_timeout = CONNECT_TIMEOUT;
    endpoint.silence_timeout = answer_timeout;
    // A page load may keep a command silent up to ChromeDriver's own limit, and then the whole
    // answer comes at once: the same bound holds for both.
    endpoint.exchange_timeout = answer_timeout;
    return endpoint;
}

} // namespace

// Puts plain words first and the driver's own in brackets, as in "Страница не открылась (unknown
// error: net::ERR_NAME_NOT_RESOLVED)". name keeps the raw error name, so code can compare it
// without parsing the text.
WebDriverError::WebDriverError(const QString& error_name, const QString& message)
    : std::runtime_error((explain(error_name, message) + QStringLiteral(" (") +
                          first_line(error_name, message) + QLatin1Char(')'))
                             .toStdString())
    , name(error_name)
    , browser_gone(error_name == u"no such window" || browser_lost(error_name, message)) {}

// A lost driver counts as a lost browser, since nothing can be sent to it any more. Time-outs,
// garbled answers and ordinary page errors give false.
bool browser_gone(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const WebDriverError*>(&failure))
        return error->browser_gone;
    return dynamic_cast<const DriverGone*>(&failure) != nullptr;
}

// A driver_pid of 0 or less means the driver process is not ours to end: quit then closes only the
// session and the connection.
WebDriver::WebDriver(quint16 port, qint64 driver_pid, std::chrono::milliseconds answer_timeout)
    : http_(std::make_unique<net::Connection>(driver_endpoint(port, answer_timeout)))
    , port_(port)
    , pid_(driver_pid)
    , answer_timeout_(answer_timeout) {}

// Does not call quit, so the session and the driver process outlive this object unless quit was
// called. Defined here because the unique_ptr needs the complete net::Connection to delete it.
WebDriver::~WebDriver() = default;

int WebDriver::requests() const {
    return http_->requests();
}
int WebDriver::connections() const {
    return http_->connections();
}

// has_body is separate from body because an empty object is still a body: with it set, "{}" is
// sent, without it there is no payload and no content type.
QJsonValue WebDriver::command(const QByteArray& method, const QString& path,
                              const QJsonObject& body, bool has_body) {
    const QByteArray payload =
        has_body ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
    net::Response answer;
    try {
        answer = http_->exchange(net::make_request(
            method, path.toUtf8(), driver_endpoint(port_, answer_timeout_),
            has_body ? QByteArray("application/json; charset=utf-8") : QByteArray(), payload));
    } catch (const net::Error& e) {
        throw_transport_failure(e, port_, answer_timeout_);
    }
    QJsonParseError parse{};
    // Unparsable text gives an empty object, so the one test below covers broken JSON, JSON that
    // is not an object, and an object without "value".
    const QJsonObject reply = QJsonDocument::fromJson(answer.body, &parse).object();
    if (parse.error != QJsonParseError::NoError || !reply.contains(u"value"))
        throw failure(
            QStringLiteral("ChromeDriver ответил непонятно (HTTP %1)").arg(answer.status));
    const QJsonValue value = reply.value(u"value");
    // An error can show in the status or in the value. If a failing status brings no error object,
    // the name falls back to "unknown error" and the message stays empty.
    if (answer.status != 200 || (value.isObject() && value.toObject().contains(u"error"))) {
        const QJsonObject error = value.toObject();
        throw WebDriverError(error.value(u"error").toString(QStringLiteral("unknown error")),
                             error.value(u"message").toString());
    }
    return value;
}

// Throws before anything is sent when there is no session, which is the case before new_session
// and again after quit. An empty tail addresses the session itself.
QString WebDriver::session_path(const QString& tail) const {
    if (session_.isEmpty())
        throw failure(QStringLiteral("Сеанс браузера не открыт"));
    return QStringLiteral("/session/") + session_ + tail;
}

// Needs no session, so it can be asked before new_session.
QJsonObject WebDriver::status() {
    return command("GET", QStringLiteral("/status")).toObject();
}

void WebDriver::new_session(const QStringList& chrome_switches, const QString& chrome_binary) {
    QJsonObject chrome{{QStringLiteral("args"), QJsonArray::fromStringList(chrome_switches)}};
    // Left out when empty, so that ChromeDriver looks for Chrome by itself and is not handed an
    // empty path.
    if (!chrome_binary.isEmpty())
        chrome.insert(QStringLiteral("binary"), chrome_binary);
    const QJsonObject wanted{{QStringLiteral("browserName"), QStringLiteral("chrome")},
                             {QStringLiteral("goog:chromeOptions"), chrome}};
    const QJsonObject body{
        {QStringLiteral("capabilities"), QJsonObject{{QStringLiteral("alwaysMatch"), wanted}}}};
    const QJsonValue value = command("POST", QStringLiteral("/session"), body, true);
    session_ = value.toObject().value(u"sessionId").toString();
    // An empty id would make session_path treat the session as not open, so it is reported here,
    // where it arises.
    if (session_.isEmpty())
        throw failure(QStringLiteral("ChromeDriver не открыл сеанс"));
}

void WebDriver::navigate(const QString& url) {
    command("POST", session_path(QStringLiteral("/url")), {{QStringLiteral("url"), url}}, true);
}

// The script runs as a function body, so a result comes back only through an explicit return. The
// protocol wants "args" even when there are none.
QJsonValue WebDriver::execute_script(const QString& script) {
    const QJsonObject body{{QStringLiteral("script"), script},
                           {QStringLiteral("args"), QJsonArray()}};
    return command("POST", session_path(QStringLiteral("/execute/sync")), body, true);
}

// A value that is not an array gives an empty list.
static QStringList element_ids(const QJsonValue& value) {
    QStringList out;
    for (const QJsonValue& element : value.toArray())
        out.append(element.toObject().value(ELEMENT_KEY).toString());
    return out;
}

// No match gives an empty list, not an error, so callers test isEmpty.
QStringList WebDriver::find_elements(const QString& css) {
    const QJsonObject by{{QStringLiteral("using"), QStringLiteral("css selector")},
                         {QStringLiteral("value"), css}};
    return element_ids(command("POST", session_path(QStringLiteral("/elements")), by, true));
}

// Searches only among the descendants of from_element, which must be an id from an earlier search
// on the page still shown.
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

// Leaves session_ set, so a later quit still sends its own request to end the session.
void WebDriver::close_window() {
    command("DELETE", session_path(QStringLiteral("/window")));
}

void WebDriver::quit() {
    if (quit_)
        return;
    // Set before the work, so a second call does nothing even if this one ends by throwing.
    quit_ = true;
    // Keeps the first failure while the cleanup goes on; throwing at once would leave the driver
    // running.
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
        http_->close();
        const auto deadline = std::chrono::steady_clock::now() + DRIVER_EXIT_WAIT;
        // Polls every 20 ms and stops as soon as the process has gone, so a driver that exits
        // promptly costs little of the three seconds.
        while (platform::process_exists(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The process is looked up again after a failed kill: it may have exited in between, and
        // that is no failure. An error kept from closing the session takes precedence over this
        // one.
        if (platform::process_exists(pid_) && !platform::kill_process(pid_) &&
            platform::process_exists(pid_) && !first)
            first = std::make_exception_ptr(
                failure(QStringLiteral("Не удалось завершить ChromeDriver (pid %1)").arg(pid_)));
    }
    http_->close();
    // Thrown last, when the session is cleared, the driver dealt with and the connection closed.
    if (first)
        std::rethrow_exception(first);
}

} // namespace kargolan::browser
