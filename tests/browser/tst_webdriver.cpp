// The WebDriver client and parse_ati against a fake WebDriver service: the cases a real
// browser cannot be made to show on demand, and the wire itself.

#include "browser/extraction.h"
#include "browser/webdriver.h"
#include "http_fake.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <atomic>
#include <thread>

using namespace kargolan;
using namespace std::chrono_literals;

namespace {

// The key the WebDriver standard fixes for an element reference: an element travels as an object
// with this single key and its id as the value. A different key here would leave the client
// without any id to build the later /element/<id>/ paths from.
const QString ELEMENT = QStringLiteral("element-6066-11e4-a52e-4f735466cecf");

// Wraps the value in the {"value": ...} envelope that WebDriver uses for successes and failures
// alike, so json(QJsonValue::Null) is sent as {"value":null}. What marks a failure is the HTTP
// status together with an error object inside the envelope, which error() below builds on top of
// this.
test::HttpResponse json(const QJsonValue& value, int status = 200) {
    return {.status = status,
            .content_type = "application/json; charset=utf-8",
            .body = QJsonDocument(QJsonObject{{QStringLiteral("value"), value}})
                        .toJson(QJsonDocument::Compact)};
}

// The three fields sit inside "value", not beside it. The default 404 suits the stale element and
// the unknown command; rows imitating an "unknown error" pass 500 themselves.
test::HttpResponse error(const QString& name, const QString& message, int status = 404) {
    return json(QJsonObject{{QStringLiteral("error"), name},
                            {QStringLiteral("message"), message},
                            {QStringLiteral("stacktrace"), QStringLiteral("#0 0x55d5 <unknown>")}},
                status);
}

// Keeps the order of the ids, which matters because entries are expected in the order of the
// cards. An empty list gives an empty array, which is a successful search that found nothing.
QJsonArray elements(const QStringList& ids) {
    QJsonArray out;
    for (const QString& id : ids)
        out.append(QJsonObject{{ELEMENT, id}});
    return out;
}

// A listing of three cards: the first's text has gone stale, the second's link search fails,
// the third reads cleanly.
test::HttpResponse listing(const test::HttpRequest& r) {
    // Targets are compared whole against this prefix, so a request for another session, or one
    // spelt slightly differently, drops through to the unknown command at the end.
    const QByteArray s = "/session/S1";
    if (r.method == "POST" && r.target == "/session")
        return json(QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("S1")},
                                {QStringLiteral("capabilities"), QJsonObject{}}});
    if (r.target == s + "/url" || (r.method == "DELETE" && r.target == s))
        return json(QJsonValue::Null);
    if (r.target == s + "/elements")
        return json(elements({QStringLiteral("c1"), QStringLiteral("c2"), QStringLiteral("c3")}));
    if (r.target == s + "/element/c1/text")
        return error(QStringLiteral("stale element reference"),
                     QStringLiteral(
                         "stale element reference: element is not attached to the page document"));
    if (r.target == s + "/element/c2/text")
        return json(QStringLiteral("Второй"));
    if (r.target == s + "/element/c3/text")
        return json(QStringLiteral("Третий"));
    if (r.target == s + "/element/c1/elements")
        return json(elements({QStringLiteral("a1")}));
    // The reverse of c1: the text is readable and the link search is what fails. Without a link
    // there is no entry, so "Второй" must not appear in the result.
    if (r.target == s + "/element/c2/elements")
        return error(QStringLiteral("unknown error"),
                     QStringLiteral("unknown error: cannot determine loading status"), 500);
    // Two links, of which only a3 has an href answer below. Reading a4 as well would draw an
    // unknown command and raise the request count checked in
    // card_read_failures_stay_inside_the_card.
    if (r.target == s + "/element/c3/elements")
        return json(elements({QStringLiteral("a3"), QStringLiteral("a4")}));
    if (r.target == s + "/element/a1/property/href")
        return json(QStringLiteral("https://loads.example/1"));
    if (r.target == s + "/element/a3/property/href")
        return json(QStringLiteral("https://loads.example/3"));
    // Also what /execute/sync gets, since the listing has no answer for it. Asking where the page
    // landed therefore fails in the tests that use this handler, and reading the cards has to go
    // on regardless.
    return error(QStringLiteral("unknown command"),
                 QStringLiteral("unknown command: ") + QString::fromUtf8(r.target));
}

// A service that closes every connection after one answer, as a driver may close an idle
// kept-alive connection.
struct ClosingService {
    QTcpServer server;
    // Atomic because the service thread increments it while the test thread reads it.
    std::atomic<int> connections = 0;
    std::atomic<bool> stop = false;
    std::thread thread;

    // Listening starts before the thread does, so serverPort() is already valid when the
    // constructor returns. The server is then detached from this thread, because Qt lets another
    // thread take over a QObject only if the object belongs to no thread at that moment.
    ClosingService() {
        server.listen(QHostAddress::LocalHost);
        server.moveToThread(nullptr);
        thread = std::thread([this] {
            // Completes the handover begun in the constructor, so that the blocking calls below
            // and the sockets the server creates belong to this thread.
            server.moveToThread(QThread::currentThread());
            while (!stop) {
                // The 50 ms limit is what lets the loop notice stop: with no client around, the
                // destructor waits about that long at most.
                if (!server.waitForNewConnection(50))
                    continue;
                // Owned by this pass of the loop, so each socket is gone before the next
                // connection is accepted and well before the server that is its parent.
                std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
                // Counted before the answer is written, so a client that has its answer already
                // finds its connection in the count.
                ++connections;
                QByteArray request;
                // Reads up to the blank line that ends the header and looks for no body, which is
                // enough for a bare status request. Two seconds of silence end the wait, so a
                // client that sends nothing cannot hang the thread.
                while (!request.contains("\r\n\r\n") && socket->waitForReadyRead(2000))
                    request += socket->readAll();
                // The length must match the body exactly, here 24 bytes. There is no "Connection:
                // close", so the client gets no warning and has every reason to keep the
                // connection for its next request.
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: "
                              "24\r\n\r\n{\"value\":{\"ready\":true}}");
                socket->waitForBytesWritten(2000);
                std::this_thread::sleep_for(std::chrono::milliseconds(20)); // after the answer
                socket->disconnectFromHost();
                // The socket may already be unconnected after disconnectFromHost(), and Qt does
                // not allow waitForDisconnected() in that state.
                if (socket->state() != QAbstractSocket::UnconnectedState)
                    socket->waitForDisconnected(2000);
            }
            // Closed on the thread that owns the server, before that thread ends.
            server.close();
        });
    }
    // The flag has to come before the join or the join would never return. The join has to happen
    // before the members go, because the thread uses them and destroying a std::thread that is
    // still joinable terminates the program.
    ~ClosingService() {
        stop = true;
        thread.join();
    }
};

} // namespace

// Each slot builds its own service and driver, so no session or count carries over between tests.
// The driver is declared after the service and so destroyed first, while the service is still
// there. A slot ending in _data supplies the rows with which Qt Test runs the slot of the same
// name, once per row.
class TestWebDriver : public QObject {
    Q_OBJECT

private slots:
    // Checks the request as it went over the wire, not what the driver believes it sent. The
    // Cyrillic letter in the profile path must survive the trip through JSON.
    void new_session_asks_for_chrome_with_the_switches() {
        test::HttpFake service(listing);
        browser::WebDriver driver(service.port());
        driver.new_session({QStringLiteral("--start-maximized"),
                            QStringLiteral("--user-data-dir=/home/д/chrome_profile")});
        QCOMPARE(driver.session_id(), QStringLiteral("S1"));
        // value(0) gives a default request when none was recorded, so the comparisons below fail
        // cleanly instead of reading past the end of the list.
        const QJsonObject body = QJsonDocument::fromJson(service.requests().value(0).body).object();
        const QJsonObject wanted = body.value(QStringLiteral("capabilities"))
                                       .toObject()
                                       .value(QStringLiteral("alwaysMatch"))
                                       .toObject();
        QCOMPARE(wanted.value(QStringLiteral("browserName")).toString(), QStringLiteral("chrome"));
        const QJsonArray args{QStringLiteral("--start-maximized"),
                              QStringLiteral("--user-data-dir=/home/д/chrome_profile")};
        const QJsonObject options = wanted.value(QStringLiteral("goog:chromeOptions")).toObject();
        QCOMPARE(options.value(QStringLiteral("args")).toArray(), args);
        // The two sizes pin down the whole request: nothing but args among the Chrome options, and
        // nothing but browserName and goog:chromeOptions among the capabilities. Any capability
        // added to the driver has to be added here too.
        QCOMPARE(options.size(), 1);
        QCOMPARE(wanted.size(), 2);
    }

    void card_read_failures_stay_inside_the_card() {
        test::HttpFake service(listing);
        browser::WebDriver driver(service.port());
        driver.new_session({});
        // Forgets the POST that opened the session, so the counts below start with the navigation.
        // The driver's own counter is not reset by this.
        service.clear();
        const QStringList entries =
            browser::parse_ati(driver, QStringLiteral("https://ati.example/list"), 0ms);
        // Three cards give two entries: c1 keeps its link under a dash, c2 is dropped for want of
        // a link, and c3 takes the first of its two links.
        QCOMPARE(entries, (QStringList{QStringLiteral("\u2014\nhttps://loads.example/1"),
                                       QStringLiteral("Третий\nhttps://loads.example/3")}));
        // navigate, where it landed, find, then text, links and href of each card but the one
        // without links
        const auto requests = service.requests();
        // Three requests for the page, then three for c1, two for c2, whose link search fails
        // before any href can be asked for, and three for c3: 3 + 3 + 2 + 3 = 11.
        QCOMPARE(requests.size(), 11);
        const QByteArray navigation = "{\"url\":\"https://ati.example/list\"}";
        QCOMPARE(requests[0].body, navigation);
        for (const auto& request : requests)
            QCOMPARE(request.connection, 1); // one kept-alive connection
        // The 11 above plus the one that opened the session, which service.clear() removed only
        // from the service's record.
        QCOMPARE(driver.requests(), 12);
        QCOMPARE(driver.connections(), 1);
    }

    // Where the browser says the page ended up: the browser's own error page fails the read,
    // another page is reported, the same page spelt differently is not; a page that asks for a
    // password is a login page wherever it is, and its cards are no loads.
    void landing_page_data() {
        QTest::addColumn<QString>("link");
        // What the page script reports as the address. Empty makes the service fail the script
        // call instead of reporting an empty address.
        QTest::addColumn<QString>("landed");
        QTest::addColumn<bool>("password");    // the page has a password field
        QTest::addColumn<QString>("moved_to"); // "!" when the read must fail
        const QString list = QStringLiteral("https://loads.ati.example/list?from=%D0%9C");
        QTest::newRow("same page") << list << list << false << QString();
        // The landed address differs by a trailing slash, a query and a fragment, and still counts
        // as the same page: moved_to stays empty and both cards are read.
        QTest::newRow("trailing slash, fragment, query rewritten")
            << QStringLiteral("https://loads.ati.example/list")
            << QStringLiteral("https://loads.ati.example/list/?sort=date#p2") << false << QString();
        QTest::newRow("http link landing on https")
            << QStringLiteral("http://loads.ati.example/list?from=%D0%9C") << list << false
            << QString();
        QTest::newRow("login page")
            << list << QStringLiteral("https://id.ati.example/login?next=1") << true
            << QStringLiteral("https://id.ati.example/login?next=1");
        // Separates the two findings: the address has not moved, so moved_to is empty, yet the
        // password field alone must bring the entries down to none.
        QTest::newRow("login form on the link itself") << list << list << true << QString();
        // Not knowing the address is no failure: the cards are still read, the address comes back
        // empty and the page does not count as moved.
        QTest::newRow("browser cannot say") << list << QString() << false << QString();
        QTest::newRow("browser's error page")
            << list << QStringLiteral("chrome-error://chromewebdata/") << false
            << QStringLiteral("!");
    }

    // Every search finds the same two cards, so only the password field can keep them out.
    void landing_page() {
        QFETCH(QString, link);
        QFETCH(QString, landed);
        QFETCH(bool, password);
        QFETCH(QString, moved_to);
        test::HttpFake service([&](const test::HttpRequest& r) {
            const QByteArray s = "/session/S1";
            if (r.target == "/session")
                return json(QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("S1")}});
            // The script's result is a pair, the address first and then whether there is a
            // password field. The driver's answer is an error when the row has no address.
            if (r.target == s + "/execute/sync")
                return landed.isEmpty()
                           ? error(QStringLiteral("unknown error"), QStringLiteral("no page"), 500)
                           : json(QJsonArray{landed, password});
            if (r.target == s + "/elements")
                return json(elements({QStringLiteral("c1"), QStringLiteral("c2")}));
            if (r.target.endsWith("/text"))
                return json(QStringLiteral("Вход"));
            if (r.target.endsWith("/elements"))
                return json(elements({QStringLiteral("a1")}));
            // Both cards end up with the same text and the same link, and two entries are still
            // expected, so equal cards must not be merged.
            if (r.target.endsWith("/property/href"))
                return json(QStringLiteral("https://id.ati.example/restore"));
            return json(QJsonValue::Null);
        });
        browser::WebDriver driver(service.port());
        driver.new_session({});
        // Filled with wrong values beforehand: an address no row uses, moved set to true and the
        // opposite of the expected password flag. If parse_ati left a field untouched, a
        // comparison below would show it.
        browser::Landing where{QStringLiteral("stale"), true, !password};
        try {
            const QStringList entries = browser::parse_ati(driver, link, 0ms, &where);
            QVERIFY2(moved_to != u"!", "the browser's error page was read as a listing");
            QCOMPARE(entries.size(), password ? 0 : 2);
            QCOMPARE(where.address, landed);
            QCOMPARE(where.moved, !moved_to.isEmpty());
            // For a moved page the row's moved_to must be the very address reported, for example
            // the login page with its ?next=1 kept.
            if (where.moved)
                QCOMPARE(where.address, moved_to);
            QCOMPARE(where.asks_password, password);
        } catch (const std::runtime_error& failure) {
            // An exception is right only in the row marked "!". In any other row this check fails
            // and prints the message that came.
            QVERIFY2(moved_to == u"!", failure.what());
            QVERIFY2(QString::fromUtf8(failure.what()).contains(QStringLiteral("не открылась")),
                     failure.what());
        }
    }

    // The counterpart of the card failures: here the search for the cards themselves is refused.
    // An empty list would look like a page without loads, so the error has to reach the caller as
    // a WebDriverError.
    void search_failure_escapes() {
        test::HttpFake service([](const test::HttpRequest& r) {
            if (r.target == "/session")
                return json(QJsonObject{{QStringLiteral("sessionId"), QStringLiteral("S1")}});
            if (r.target.endsWith("/elements"))
                return error(QStringLiteral("invalid selector"),
                             QStringLiteral(
                                 "invalid selector: An invalid or illegal selector was specified"),
                             400);
            return json(QJsonValue::Null);
        });
        browser::WebDriver driver(service.port());
        driver.new_session({});
        QVERIFY_THROWS_EXCEPTION(
            browser::WebDriverError,
            browser::parse_ati(driver, QStringLiteral("https://ati.example/"), 0ms));
    }

    // The expected text is a plain opening chosen by the kind of failure, then the driver's reason
    // in brackets. Later "from" lines, session details and the stack trace stay out unless the
    // first line gives no reason.
    void errors_read_plainly_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("gone"); // only a new session gets past it
        // The message already begins with the error's name, so the name is not put in front a
        // second time. Of its three lines only the first is shown.
        QTest::newRow("window closed")
            << 404
            << QByteArray(
                   "{\"value\":{\"error\":\"no such window\",\"message\":\"no such window: target "
                   "window already closed\\nfrom unknown error: web view not found\\n  (Session "
                   "info: chrome=156.0.8078.149)\",\"stacktrace\":\"#0 0x5 <unknown>\"}}")
            << QStringLiteral(
                   "Окно браузера закрыто (no such window: target window already closed)")
            << true;
        QTest::newRow("session gone")
            << 404
            << QByteArray(
                   "{\"value\":{\"error\":\"invalid session id\",\"message\":\"invalid session id: "
                   "session deleted as the browser has closed the connection\\nfrom disconnected: "
                   "not connected to DevTools\",\"stacktrace\":\"\"}}")
            << QStringLiteral("Браузер закрыт или не отвечает (invalid session id: session deleted "
                              "as the browser has closed the connection)")
            << true;
        // The error name is the same "unknown error" as in the next row, so only the message tells
        // them apart: "chrome not reachable" means a lost browser, while a net::ERR_ code means a
        // page that failed in a working one.
        QTest::newRow("browser unreachable")
            << 500
            << QByteArray("{\"value\":{\"error\":\"unknown error\",\"message\":\"unknown error: "
                          "chrome not reachable\",\"stacktrace\":\"\"}}")
            << QStringLiteral(
                   "Браузер закрыт или не отвечает (unknown error: chrome not reachable)")
            << true;
        QTest::newRow("host unknown")
            << 500
            << QByteArray("{\"value\":{\"error\":\"unknown error\",\"message\":\"unknown error: "
                          "net::ERR_NAME_NOT_RESOLVED\\n  (Session info: "
                          "chrome=156.0.8078.149)\",\"stacktrace\":\"\"}}")
            << QStringLiteral("Страница не открылась (unknown error: net::ERR_NAME_NOT_RESOLVED)")
            << false;
        // This message does not contain the error's name, so the name is added in front: "session
        // not created: Chrome instance exited."
        QTest::newRow("message without the name")
            << 500
            << QByteArray("{\"value\":{\"error\":\"session not created\",\"message\":\"Chrome "
                          "instance exited.\",\"stacktrace\":\"\"}}")
            << QStringLiteral(
                   "Не удалось открыть Chrome (session not created: Chrome instance exited.)")
            << false;
        // A refused session names itself first and gives the reason on a later line.
        QTest::newRow("reason on a later line")
            << 500
            << QByteArray("{\"value\":{\"error\":\"session not created\",\"message\":\"session "
                          "not created\\nfrom disconnected: unable to connect to renderer\\n  "
                          "(Session info: chrome=156.0.8078.149)\",\"stacktrace\":\"\"}}")
            << QStringLiteral(
                   "Не удалось открыть Chrome (disconnected: unable to connect to renderer)")
            << false;
        // The first line is the label and a colon with nothing after it, so the reason comes from
        // the "from" line. The generic "unknown error: " is dropped there, whereas the row above
        // keeps "disconnected: ".
        QTest::newRow("reason behind a bare label")
            << 500
            << QByteArray("{\"value\":{\"error\":\"session not created\",\"message\":\"session "
                          "not created: \\nfrom unknown error: cannot create default profile "
                          "directory\",\"stacktrace\":\"\"}}")
            << QStringLiteral("Не удалось открыть Chrome (cannot create default profile directory)")
            << false;
        // The second line is a bracketed driver detail and not a reason, so it must not be picked
        // up as one; the bare name is all that remains.
        QTest::newRow("no reason given")
            << 500
            << QByteArray("{\"value\":{\"error\":\"session not created\",\"message\":\"session "
                          "not created\\n  (Driver info: chromedriver=156.0.8078.149)\","
                          "\"stacktrace\":\"\"}}")
            << QStringLiteral("Не удалось открыть Chrome (session not created)") << false;
        // With no JSON to quote, the message falls back on the HTTP status. A garbled answer still
        // proves that something answered, so it does not count as gone.
        QTest::newRow("not json") << 500 << QByteArray("<html>Internal error</html>")
                                  << QStringLiteral("ChromeDriver ответил непонятно (HTTP 500)")
                                  << false;
    }

    void errors_read_plainly() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(bool, gone);
        // Gives the row's answer to whatever is asked. The captured row values are declared before
        // the service and so outlive it.
        test::HttpFake service([&](const test::HttpRequest&) {
            return test::HttpResponse{
                .status = status, .content_type = "application/json", .body = body};
        });
        browser::WebDriver driver(service.port());
        try {
            driver.status();
            QFAIL("an error answer was taken for a success");
        } catch (const std::runtime_error& failure) {
            QCOMPARE(QString::fromUtf8(failure.what()), expected);
            QCOMPARE(browser::browser_gone(failure), gone);
        }
    }

    // An unreachable driver must be reported in its own words and must count as gone, just like a
    // closed browser.
    void no_service_is_a_clear_error() {
        quint16 port = 0;
        {
            // Exists only to learn a port number that was just in use. It has to be destroyed
            // before the driver connects, or the port would still be answered.
            test::HttpFake gone;
            port = gone.port();
        }
        browser::WebDriver driver(port);
        try {
            driver.status();
            QFAIL("a closed port answered");
        } catch (const std::runtime_error& failure) {
            QVERIFY2(QString::fromUtf8(failure.what())
                         .startsWith(QStringLiteral("Нет связи с ChromeDriver")),
                     failure.what());
            QVERIFY(browser::browser_gone(failure));
        }
    }

    // The service closes 20 ms after each answer and the pause is 100 ms, so each later status()
    // starts with a kept connection that is already dead on the other side. The driver has to find
    // that out before sending.
    void reopens_a_connection_the_service_closed() {
        ClosingService service;
        browser::WebDriver driver(service.server.serverPort());
        for (int i = 0; i < 3; ++i) {
            QVERIFY(driver.status().value(QStringLiteral("ready")).toBool());
            // No event loop runs meanwhile, as in the worker: the socket still looks open.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // One connection for each of the three commands. A larger number would mean that a command
        // had been tried more than once.
        QCOMPARE(service.connections.load(), 3);
    }

    void one_request_whatever_the_service_does_data() {
        using End = test::HttpResponse::End;
        QTest::addColumn<QByteArray>("raw");  // written after the whole request was read
        // Carries the enum as a plain int, which the test casts back when it builds the answer.
        QTest::addColumn<int>("end");         // then: HttpResponse::End
        QTest::addColumn<QString>("failure"); // empty: the command succeeds
        QTest::addColumn<bool>("gone");       // the failure means the driver is gone
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"value\":null}";
        QTest::newRow("answers ok") << ok << int(End::keep) << QString() << false;
        // Announcing the close is ordinary HTTP: the answer is complete, so the command succeeds,
        // and only the next one needs a new connection.
        QTest::newRow("answers ok, says close and closes")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 14\r\n\r\n"
                          "{\"value\":null}")
            << int(End::close) << QString() << false;
        QTest::newRow("closes")
            << QByteArray() << int(End::close)
            << QStringLiteral("ChromeDriver закрыл соединение, не ответив (Connection closed)")
            << true;
        QTest::newRow("resets")
            << QByteArray() << int(End::reset)
            << QStringLiteral("ChromeDriver закрыл соединение, не ответив (Connection closed)")
            << true;
        // The connection stays open, so the failure must come from the bytes themselves and not
        // from a close. For the same reason the driver does not count as gone.
        QTest::newRow("answers garbage")
            << QByteArray("\x16\x03\x01\x00\xa5\x01") << int(End::keep)
            << QStringLiteral("ChromeDriver ответил непонятно (Invalid HTTP response)") << false;
        QTest::newRow("half a header, then closes")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << int(End::close)
            << QStringLiteral("ChromeDriver оборвал ответ (Connection closed)") << true;
        // The chunk is whole, hex e being the 14 bytes of {"value":null}, but the zero-length
        // chunk that ends such a body never comes. Even a body that already parses must be refused
        // as cut short.
        QTest::newRow("chunked body cut short")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "e\r\n{\"value\":null}\r\n")
            << int(End::close) << QStringLiteral("ChromeDriver оборвал ответ (Connection closed)")
            << true;
        // The 300 in the message is the time-out given to the driver in the test below, so the two
        // change together. A slow driver is not treated as gone.
        QTest::newRow("silent past the time-out")
            << QByteArray() << int(End::keep)
            << QStringLiteral("ChromeDriver не ответил за 300 мс (Timed out)") << false;
    }

    void one_request_whatever_the_service_does() {
        QFETCH(QByteArray, raw);
        QFETCH(int, end);
        QFETCH(QString, failure);
        QFETCH(bool, gone);
        test::HttpFake service([&](const test::HttpRequest&) {
            return test::HttpResponse{.raw = raw, .end = test::HttpResponse::End(end)};
        });
        // No session is opened first, because that would be a request of its own and spoil the
        // count; the command below simply names S1 in its path.
        browser::WebDriver driver(service.port(), 0, 300ms);
        const QJsonObject to{{QStringLiteral("url"), QStringLiteral("https://ati.example/")}};
        try {
            QCOMPARE(driver.command("POST", QStringLiteral("/session/S1/url"), to, true),
                     QJsonValue(QJsonValue::Null));
            QVERIFY2(failure.isEmpty(), "a broken answer was taken for a success");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), failure);
            QCOMPARE(browser::browser_gone(e), gone);
        }
        // Holds in each row, including those where the connection dies without an answer. The
        // service had read the request by then, so sending it again could carry out the navigation
        // twice.
        QCOMPARE(service.requests().size(), 1);
        QCOMPARE(driver.requests(), 1);

        // The next command is answered on a clean connection, never by a late answer.
        service.set_handler([](const test::HttpRequest&) { return json(QStringLiteral("next")); });
        // A leftover {"value":null} from the first exchange would show up here in place of "next".
        QCOMPARE(driver.command("GET", QStringLiteral("/status")),
                 QJsonValue(QStringLiteral("next")));
        QCOMPARE(service.requests().size(), 2);
    }

    void answer_without_end_is_one_failure_data() {
        QTest::addColumn<QByteArray>("head");  // written first
        QTest::addColumn<QByteArray>("piece"); // then over and over
        // In the trickling row a blank comes every 50 ms, far below the 300 ms limit on silence.
        // After the opening brace 99 bytes are still owed, nearly 5 s of waiting, so only a limit
        // on the whole answer can end it.
        QTest::addColumn<int>("every_ms");     // 0: as fast as the client reads
        QTest::addColumn<QString>("failure");
        QTest::newRow("announces 100 GB and streams")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")
            << QByteArray(64 * 1024, 'x') << 0
            << QStringLiteral(
                   "ChromeDriver прислал слишком большой ответ (Answer larger than 16 MB)");
        // Silence is never long, the whole answer is: the same 300 ms bound both.
        QTest::newRow("trickles its body")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{") << QByteArray(" ")
            << 50
            << QStringLiteral("ChromeDriver не прислал ответ целиком за 300 мс (Answer not "
                              "complete within 300 ms)");
    }

    void answer_without_end_is_one_failure() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, piece);
        QFETCH(int, every_ms);
        QFETCH(QString, failure);
        // Sends the head and then repeats the piece without end, so the exchange can finish only
        // if the client gives up.
        test::HttpFake service([&](const test::HttpRequest&) {
            return test::HttpResponse{
                .raw = head, .endless = piece, .every = std::chrono::milliseconds(every_ms)};
        });
        browser::WebDriver driver(service.port(), 0, 300ms);
        try {
            driver.command("GET", QStringLiteral("/status"));
            QFAIL("an answer without end was taken");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), failure);
        }
        QCOMPARE(service.requests().size(), 1);
        service.set_handler([](const test::HttpRequest&) { return json(QStringLiteral("next")); });
        QCOMPARE(driver.command("GET", QStringLiteral("/status")),
                 QJsonValue(QStringLiteral("next")));
        // The connection with the unfinished answer has to be abandoned, as its remaining bytes
        // would be read as the start of the next answer. Hence one connection for the failure and
        // one for the command after it.
        QCOMPARE(driver.connections(), 2);
    }

    // The first quit() ends the session and the second finds none left, so calling it again must
    // send nothing. Clearing the record beforehand leaves the DELETE as the only request to be
    // seen.
    void quit_deletes_the_session_once() {
        test::HttpFake service(listing);
        browser::WebDriver driver(service.port());
        driver.new_session({});
        service.clear();
        driver.quit();
        driver.quit();
        const auto requests = service.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("DELETE"));
        QCOMPARE(requests[0].target, QByteArray("/session/S1"));
    }
};

// The .moc include has to follow because the Q_OBJECT class is defined in a .cpp file: its
// generated code needs the full class definition and so is compiled in here.
KARGOLAN_TEST_MAIN(QCoreApplication, TestWebDriver)
#include "tst_webdriver.moc"
