#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace kargolan::net {
class Connection;
}

namespace kargolan::browser {

// Longer than ChromeDriver's own page-load limit (300 s), so that its answer comes first.
inline constexpr std::chrono::milliseconds ANSWER_TIMEOUT{330000};

// A failure the WebDriver service reported: name is the protocol's error name
// ("no such window"); what() is a Russian sentence that keeps the name and the first line
// of the service's message that gives a reason.
class WebDriverError : public std::runtime_error {
public:
    WebDriverError(const QString& name, const QString& message);
    const QString name;
    const bool browser_gone; // the window or the browser has gone away from the session
};

// A command that got no answer because ChromeDriver is not there: nobody listens on its port,
// or it hung up on the command.
class DriverGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for a failure that no later command gets past: the session's window, the browser or
// ChromeDriver is gone, and only a new session brings polling back.
bool browser_gone(const std::exception& failure);

// A W3C WebDriver client for one ChromeDriver service on 127.0.0.1, over one kept-alive
// HTTP/1.1 connection, always direct. Blocks the calling thread, waiting in local event
// loops; used only from the thread that created it.
class WebDriver {
public:
    // driver_pid is the service's process, which quit() ends; 0 when it is not ours.
    // answer_timeout: the longest silence while a command is under way.
    explicit WebDriver(quint16 port, qint64 driver_pid = 0,
                       std::chrono::milliseconds answer_timeout = ANSWER_TIMEOUT);
    ~WebDriver(); // leaves the service and the browser running unless quit() ran
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    QJsonObject status(); // the value of GET /status
    // chrome_binary empty: ChromeDriver starts the browser its own search finds.
    void new_session(const QStringList& chrome_switches, const QString& chrome_binary = {});
    void navigate(const QString& url);
    // Runs script as a function body in the page; its return value.
    QJsonValue execute_script(const QString& script);
    // Element references in document order; a search that finds nothing gives an empty list.
    QStringList find_elements(const QString& css);
    QStringList find_elements(const QString& from_element, const QString& css);
    QString element_text(const QString& element);
    QJsonValue element_property(const QString& element, const QString& name);
    void close_window();
    // Deletes the session, then ends the service process: asked first, killed after a
    // bounded wait. Throws the first failure once the process is gone; a second call does
    // nothing.
    void quit();

    qint64 driver_pid() const { return pid_; }
    quint16 port() const { return port_; }
    QString session_id() const { return session_; }
    int requests() const;    // HTTP requests sent so far
    int connections() const; // TCP connections opened so far

    // One command; the "value" of the answer, or WebDriverError / std::runtime_error.
    QJsonValue command(const QByteArray& method, const QString& path, const QJsonObject& body = {},
                       bool has_body = false);

private:
    QString session_path(const QString& tail) const;

    std::unique_ptr<net::Connection> http_;
    quint16 port_;
    qint64 pid_;
    std::chrono::milliseconds answer_timeout_;
    QString session_;
    bool quit_ = false;
};

} // namespace kargolan::browser
