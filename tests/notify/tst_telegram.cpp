/*
 * Calls send_to_telegram() against local servers and proxies and checks three things: the exact
 * request, the return value and the single line in the log pane. The usual path is a table row, an
 * HttpFake told how to answer, an endpoint pointing at it, and send(), which makes the call on a
 * worker thread while the UI thread keeps its event loop running. In the tables an empty expected
 * line means that the message was sent and nothing was logged. Most of the other cases vary the
 * transport: proxies, several addresses for one name, answers that never end, silence and TLS
 * certificates. init() builds a new window with valid settings for each row, and cleanup() checks
 * that the token was not shown.
 */
#include "notify/telegram.h"
#include "ui/main_window.h"

#include "black_hole.h"
#include "http_fake.h"
#include "qt_messages.h"
#include "socks5_proxy.h"
#include "test_main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

using namespace kargolan;
using namespace std::chrono_literals;
using test::HttpFake;
using test::HttpRequest;
using test::HttpResponse;

namespace {

// Obviously fake, and not shaped like a real token.
const QString TOKEN = QStringLiteral("123456:TEST-token-not-real");
const QString FAILURE = QStringLiteral("⚠️ Telegram ошибка: ");
// The smallest answer that counts as success in these tests. Other helpers measure it with size(),
// so it can change without a length being edited by hand.
const QByteArray OK_ANSWER = R"({"ok":true,"result":{"message_id":1}})";

// The log pane's messages, without their time stamps.
QStringList logged() {
    QStringList out;
    const QStringList lines =
        ui::main_window().text_box->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Everything after the first separator is taken, so a message that contains " — " itself stays
    // whole: "12:00 — a — b" gives "a — b".
    for (const QString& line : lines)
        out.append(line.section(QStringLiteral(" — "), 1));
    return out;
}

// All that a user or a CI log could see: the pane and Qt's own messages.
QString captured() {
    return ui::main_window().text_box->toPlainText() + test::qt_messages();
}

// Runs f on a thread of its own, as the worker does, while this (UI) thread keeps serving
// the window's reads.
void in_worker(const std::function<void()>& f) {
    std::unique_ptr<QThread> worker(QThread::create(f));
    worker->start();
    // Calling wait() straight away would stop this thread's event loop. The worker needs that loop
    // to read the window's fields, so the two would wait for each other. Short qWait() calls keep
    // the loop turning.
    while (!worker->isFinished())
        QTest::qWait(5);
    // Joins the thread before the unique_ptr deletes the QThread object, which must not be
    // destroyed while its thread still runs.
    worker->wait();
    QCoreApplication::sendPostedEvents(); // the log lines the worker queued
}

bool send(const QString& message, const notify::TelegramEndpoint& endpoint) {
    // Written on the worker and read only after in_worker() has joined it, so no lock is needed.
    bool sent = false;
    in_worker([&] { sent = notify::send_to_telegram(message, endpoint); });
    return sent;
}

// The default of 5 s is far above what a local answer takes, so it matters only in cases that mean
// to run into it. Those pass a shorter limit.
notify::TelegramEndpoint at(const QUrl& base, std::chrono::milliseconds timeout = 5s) {
    notify::TelegramEndpoint endpoint;
    endpoint.base = base.toString();
    endpoint.timeout = timeout;
    return endpoint;
}

HttpFake::Handler answer(int status, QByteArray body, QByteArray type = "application/json",
                         std::chrono::milliseconds trickle = 0ms) {
    // The parameters are captured by value, because the handler is called long after this function
    // has returned.
    return [=](const HttpRequest&) {
        return HttpResponse{
            .status = status, .content_type = type, .body = body, .trickle = trickle};
    };
}

QString text_sent(const HttpRequest& request) {
    // The text must be the last field, as everything behind "&text=" is taken, and 6 is the length
    // of that marker. An ampersand inside the message arrives as %26, so the first match is the
    // field itself. If the field is absent, the result is a wrong text and the caller's comparison
    // fails.
    const qsizetype field = request.body.indexOf("&text=");
    return QString::fromUtf8(QByteArray::fromPercentEncoding(request.body.mid(field + 6)));
}

QByteArray send_message_target(const QString& token) {
    return "/bot" + token.toUtf8() + "/sendMessage";
}

} // namespace

class TestTelegram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void request_is_one_exact_form_post_data();
    void request_is_one_exact_form_post();
    void text_is_cut_to_4000_code_points_data();
    void text_is_cut_to_4000_code_points();
    void settings_are_trimmed_and_read_on_every_call();
    void failed_send_leaves_the_thread_fit_for_the_next();
    void works_when_called_on_the_ui_thread();
    void blank_settings_make_no_request_data();
    void blank_settings_make_no_request();

    void bot_api_answer_decides_data();
    void bot_api_answer_decides();
    void transport_failures_are_one_masked_line_data();
    void transport_failures_are_one_masked_line();
    void one_request_whatever_the_server_does_data();
    void one_request_whatever_the_server_does();
    void goes_through_the_proxy_data();
    void goes_through_the_proxy();
    void reaches_a_name_whatever_its_first_address_does_data();
    void reaches_a_name_whatever_its_first_address_does();
    void answer_without_end_is_one_line_data();
    void answer_without_end_is_one_line();
    void timeout_counts_silence_not_total_time_data();
    void timeout_counts_silence_not_total_time();
    void certificate_is_verified_data();
    void certificate_is_verified();

private:
    // Holds the key and certificate files made in initTestCase() and deletes them with the test
    // object.
    QTemporaryDir dir_;
    QSslConfiguration server_tls_;
    QSslCertificate certificate_;
};

// Runs once for all cases. A failure here makes Qt Test skip every case, so a machine without TLS
// support or without the openssl program reports that cause and not a series of unrelated
// failures.
void TestTelegram::initTestCase() {
    test::capture_qt_messages();
    QVERIFY(QSslSocket::supportsSsl());

    // A throwaway certificate for 127.0.0.1 and one name, made fresh so that it never expires
    // on us.
    QVERIFY(dir_.isValid());
    const QString key = dir_.filePath(QStringLiteral("key.pem"));
    const QString cert = dir_.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                   key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:api.telegram.test")});
    // This also returns false when the program could not be started. The exit code is checked
    // apart from it, as a program that ran can still have failed.
    QVERIFY2(openssl.waitForFinished(60000), "openssl is needed to make the test certificate");
    QCOMPARE(openssl.exitCode(), 0);

    QFile key_file(key), cert_file(cert);
    QVERIFY(key_file.open(QIODevice::ReadOnly) && cert_file.open(QIODevice::ReadOnly));
    certificate_ = QSslCertificate(cert_file.readAll(), QSsl::Pem);
    const QSslKey private_key(key_file.readAll(), QSsl::Rsa, QSsl::Pem);
    QVERIFY(!certificate_.isNull() && !private_key.isNull());
    server_tls_ = QSslConfiguration::defaultConfiguration();
    server_tls_.setLocalCertificate(certificate_);
    server_tls_.setPrivateKey(private_key);
    // The server asks the client for no certificate. This has no effect on whether the client
    // verifies the server, which is the subject of certificate_is_verified().
    server_tls_.setPeerVerifyMode(QSslSocket::VerifyNone);
}

// Runs before every data row, so each one starts with an empty pane and both settings filled.
// Cases that need other settings overwrite the fields afterwards.
void TestTelegram::init() {
    ui::MainWindow& w = ui::build_window();
    w.tg_token_entry->setText(TOKEN);
    w.tg_chat_entry->setText(QStringLiteral("-1001234567"));
    test::forget_qt_messages();
}

void TestTelegram::cleanup() {
    // Whatever happened in the case, the token must not have been shown anywhere. Checked
    // without printing what was captured, which would print the token.
    const bool leaked = captured().contains(TOKEN);
    ui::destroy_window();
    QVERIFY2(!leaked, "the token reached the log or Qt's messages");
}

// The bodies are written out in full, not computed, so a change in the encoding cannot change the
// expectation with it.
void TestTelegram::request_is_one_exact_form_post_data() {
    QTest::addColumn<QString>("chat");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("cyrillic and an arrow")
        << QStringLiteral("-1001234567") << QStringLiteral("Груз: Москва → Казань")
        << QByteArray("chat_id=-1001234567&text=%D0%93%D1%80%D1%83%D0%B7%3A%20%D0%9C%D0%BE%D1%81"
                      "%D0%BA%D0%B2%D0%B0%20%E2%86%92%20%D0%9A%D0%B0%D0%B7%D0%B0%D0%BD%D1%8C");
    // The variation selector after the warning sign goes out as its own three bytes, %EF%B8%8F,
    // and an emoji beyond the basic plane as one four-byte sequence such as %F0%9F%93%A6. Two
    // separately encoded surrogate halves would differ here.
    QTest::newRow("emoji with and without variation selector")
        << QStringLiteral("-1001234567") << QStringLiteral("⚠️ Новые 📦 грузы 🚛")
        << QByteArray("chat_id=-1001234567&text=%E2%9A%A0%EF%B8%8F%20%D0%9D%D0%BE%D0%B2%D1%8B%D0"
                      "%B5%20%F0%9F%93%A6%20%D0%B3%D1%80%D1%83%D0%B7%D1%8B%20%F0%9F%9A%9B");
    // In a form body a bare "+" stands for a space. The plus in the text therefore has to become
    // %2B, or it would arrive as a blank, and the space itself is sent as %20.
    QTest::newRow("form delimiters in the text")
        << QStringLiteral("-1001234567") << QStringLiteral("a&b=c+d e%f?#/")
        << QByteArray("chat_id=-1001234567&text=a%26b%3Dc%2Bd%20e%25f%3F%23%2F");
    // Line ends are kept as they are: "\n" is sent as %0A and "\r\n" as %0D%0A, with no conversion
    // from one to the other.
    QTest::newRow("line feeds")
        << QStringLiteral("-1001234567") << QStringLiteral("первая\nвторая\r\nтретья")
        << QByteArray("chat_id=-1001234567&text=%D0%BF%D0%B5%D1%80%D0%B2%D0%B0%D1%8F%0A%D0%B2%D1"
                      "%82%D0%BE%D1%80%D0%B0%D1%8F%0D%0A%D1%82%D1%80%D0%B5%D1%82%D1%8C%D1%8F");
    QTest::newRow("channel name as chat") << QStringLiteral("@kargo_test") << QStringLiteral("ok")
                                          << QByteArray("chat_id=%40kargo_test&text=ok");
}

void TestTelegram::request_is_one_exact_form_post() {
    QFETCH(QString, chat);
    QFETCH(QString, message);
    QFETCH(QByteArray, body);
    ui::main_window().tg_chat_entry->setText(chat);
    HttpFake fake(answer(200, OK_ANSWER));
    QVERIFY(send(message, at(fake.url())));
    QCOMPARE(logged(), QStringList()); // success is the caller's line to write

    const QList<HttpRequest> requests = fake.requests();
    QCOMPARE(requests.size(), 1);
    const HttpRequest& r = requests[0];
    QCOMPARE(r.method, QByteArray("POST"));
    // Not QCOMPARE: a failure would print the token.
    QVERIFY2(r.target == send_message_target(TOKEN), "path is /bot<token>/sendMessage");
    QCOMPARE(r.header("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(r.body, body);
    QCOMPARE(r.header("content-length").toLongLong(), body.size());
    // Only what HTTP and Qt need: no headers of our own.
    const QList<QByteArray> allowed = {"host",       "content-type",    "content-length",
                                       "connection", "accept-encoding", "accept-language",
                                       "user-agent"};
    // Header names are compared in lower case because HTTP does not distinguish case in them. The
    // list is of what may occur, so a header on it can be absent without failing the test.
    for (const auto& [name, value] : r.headers)
        QVERIFY2(allowed.contains(name.toLower()), name.constData());
}

// The limit counts Unicode code points, while QString::size() counts UTF-16 units. The rows sit at
// 3999, 4000 and 4001, and mix characters for which the two counts differ.
void TestTelegram::text_is_cut_to_4000_code_points_data() {
    const QString a = QStringLiteral("a");
    const QString grin = QStringLiteral("😀");      // one code point, two UTF-16 units
    const QString warn = QStringLiteral("⚠️"); // sign and variation selector: two
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expected");
    QTest::newRow("3999 letters whole") << a.repeated(3999) << a.repeated(3999);
    QTest::newRow("4000 letters whole") << a.repeated(4000) << a.repeated(4000);
    QTest::newRow("4001 letters cut") << a.repeated(4001) << a.repeated(4000);
    // 4001 of these are 8002 units. The expected 4000 are still 8000 units, so a cut by units
    // would keep only half of them.
    QTest::newRow("astral emoji count one each") << grin.repeated(4001) << grin.repeated(4000);
    // Each sign with its selector is two code points. 2001 of them are 4002 code points, and the
    // cut at 4000 leaves 2000 complete ones.
    QTest::newRow("emoji with selector counts two") << warn.repeated(2001) << warn.repeated(2000);
    // 3999 letters and the emoji make exactly 4000 code points in 4001 units, so the emoji stays
    // and only the last letter goes.
    QTest::newRow("pair ending at the limit kept")
        << a.repeated(3999) + grin + a << a.repeated(3999) + grin;
    QTest::newRow("pair beyond the limit dropped whole")
        << a.repeated(4000) + grin << a.repeated(4000);
    // The sign is code point 4000 and its selector 4001, so the cut separates them. What remains
    // is still valid text, unlike half a surrogate pair.
    QTest::newRow("selector beyond the limit dropped")
        << a.repeated(3999) + warn << a.repeated(3999) + QStringLiteral("⚠");
    QTest::newRow("cyrillic counts one each")
        << QStringLiteral("ж").repeated(4005) << QStringLiteral("ж").repeated(4000);
}

void TestTelegram::text_is_cut_to_4000_code_points() {
    QFETCH(QString, message);
    QFETCH(QString, expected);
    HttpFake fake(answer(200, OK_ANSWER));
    QVERIFY(send(message, at(fake.url())));
    QCOMPARE(fake.requests().size(), 1);
    // Decoding fails visibly (U+FFFD) if half a surrogate pair went out.
    const QString sent = text_sent(fake.requests()[0]);
    // The sizes are compared first, so a wrong cut is reported as two numbers. The plain
    // comparison after it does not print thousands of characters.
    QCOMPARE(sent.size(), expected.size());
    QVERIFY(sent == expected);
}

void TestTelegram::settings_are_trimmed_and_read_on_every_call() {
    ui::MainWindow& w = ui::main_window();
    w.tg_token_entry->setText(QStringLiteral("  ") + TOKEN + QStringLiteral(" \t"));
    // The chat is trimmed as well as the token: the first body below says chat_id=-100, with no
    // encoded blanks.
    w.tg_chat_entry->setText(QStringLiteral(" -100 "));
    HttpFake fake(answer(200, OK_ANSWER));
    QVERIFY(send(QStringLiteral("x"), at(fake.url())));

    // An edit made between two sends applies to the next one.
    const QString other = QStringLiteral("654321:OTHER-token-not-real");
    w.tg_token_entry->setText(other);
    w.tg_chat_entry->setText(QStringLiteral("-200"));
    QVERIFY(send(QStringLiteral("y"), at(fake.url())));

    const QList<HttpRequest> requests = fake.requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY2(requests[0].target == send_message_target(TOKEN), "trimmed token in the path");
    QCOMPARE(requests[0].body, QByteArray("chat_id=-100&text=x"));
    QVERIFY2(requests[1].target == send_message_target(other), "edited token in the path");
    QCOMPARE(requests[1].body, QByteArray("chat_id=-200&text=y"));
}

void TestTelegram::failed_send_leaves_the_thread_fit_for_the_next() {
    HttpFake silent([](const HttpRequest&) { return HttpResponse{.silent = true}; });
    HttpFake fine(answer(200, OK_ANSWER));
    // Each flag starts at the opposite of what is expected, so a call that never assigned its
    // result fails the test.
    bool first = true, second = false;
    // Both calls are made in one in_worker(), hence on one thread. send() would start a new thread
    // for each message and hide anything that the first, timed-out call left behind.
    in_worker([&] {
        first = notify::send_to_telegram(QStringLiteral("1"), at(silent.url(), 200ms));
        second = notify::send_to_telegram(QStringLiteral("2"), at(fine.url()));
    });
    QVERIFY(!first);
    QVERIFY(second);
    QCOMPARE(logged(),
             QStringList{FAILURE + QStringLiteral("нет ответа от сервера за 200 мс (Timed out)")});
    QCOMPARE(fine.requests().size(), 1);
}

void TestTelegram::works_when_called_on_the_ui_thread() {
    HttpFake fake(answer(200, OK_ANSWER));
    // Called directly and not through send(). Here the thread that owns the window is also the
    // caller, so reading the fields must not wait for the UI thread to process something, or the
    // call would never return.
    QVERIFY(notify::send_to_telegram(QStringLiteral("с UI"), at(fake.url())));
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(text_sent(fake.requests()[0]), QStringLiteral("с UI"));
}

// One blank field is enough to stop the send, whichever it is. Tabs and spaces count as blank
// because the values are trimmed.
void TestTelegram::blank_settings_make_no_request_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("chat");
    QTest::newRow("empty token") << QString() << QStringLiteral("-100");
    QTest::newRow("blank token") << QStringLiteral(" \t ") << QStringLiteral("-100");
    QTest::newRow("empty chat") << TOKEN << QString();
    QTest::newRow("blank chat") << TOKEN << QStringLiteral("   ");
    QTest::newRow("both empty") << QString() << QString();
}

void TestTelegram::blank_settings_make_no_request() {
    QFETCH(QString, token);
    QFETCH(QString, chat);
    ui::main_window().tg_token_entry->setText(token);
    ui::main_window().tg_chat_entry->setText(chat);
    // The server would answer with success, so a false result can only come from the settings.
    // connections() is checked too, as opening a connection without sending a request would leave
    // requests() empty.
    HttpFake fake(answer(200, OK_ANSWER));
    QVERIFY(!send(QStringLiteral("x"), at(fake.url())));
    QCOMPARE(logged(), QStringList{QStringLiteral("⚠️ Telegram не заполнен")});
    QCOMPARE(fake.connections(), 0);
    QCOMPARE(fake.requests().size(), 0);
}

void TestTelegram::bot_api_answer_decides_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line"); // empty: sent, nothing logged
    const QByteArray json = "application/json";
    // The description is inserted without JSON escaping, so it must hold no double quote or
    // backslash. Answers with "parameters" are written out in their rows, as this helper has no
    // place for them.
    const auto refusal = [](int code, const char* description) {
        return QByteArray(R"({"ok":false,"error_code":)") + QByteArray::number(code) +
               R"(,"description":")" + description + "\"}";
    };
    QTest::newRow("200 ok true") << 200 << json << OK_ANSWER << QString();

    // Refusals a dispatcher can put right: the cause and the remedy in Russian.
    QTest::newRow("401 wrong token")
        << 401 << json << refusal(401, "Unauthorized")
        << FAILURE + QStringLiteral("токен бота неверен или отозван: скопируйте токен у "
                                    "@BotFather заново (Unauthorized, HTTP 401)");
    QTest::newRow("404 token cut short or with bot in front")
        << 404 << json << refusal(404, "Not Found")
        << FAILURE + QStringLiteral("токен бота неверен: скопируйте токен у @BotFather заново, "
                                    "целиком и без «bot» в начале (Not Found, HTTP 404)");
    QTest::newRow("400 chat not found")
        << 400 << json << refusal(400, "Bad Request: chat not found")
        << FAILURE + QStringLiteral("чат не найден: проверьте Chat ID, а для группы сначала "
                                    "добавьте в неё бота (Bad Request: chat not found, HTTP 400)");
    // The new chat ID occurs only in parameters.migrate_to_chat_id and not in the description, so
    // the expected advice can be produced only by reading that field.
    QTest::newRow("400 group became a supergroup")
        << 400 << json
        << QByteArray(R"({"ok":false,"error_code":400,"description":"Bad Request: group chat )"
                      R"(was upgraded to a supergroup chat","parameters":)"
                      R"({"migrate_to_chat_id":-1009876543210}})")
        << FAILURE + QStringLiteral("группа стала супергруппой и получила новый ID: впишите в "
                                    "Chat ID -1009876543210 (Bad Request: group chat was "
                                    "upgraded to a supergroup chat, HTTP 400)");
    // This and the next four rows share status 403 and error code. The description alone decides
    // which advice is given, and it is also quoted in the parentheses.
    QTest::newRow("403 never started")
        << 403 << json << refusal(403, "Forbidden: bot can't initiate conversation with a user")
        << FAILURE + QStringLiteral("бот не может написать первым: откройте бота в Telegram и "
                                    "нажмите «Start» или «Запустить» (Forbidden: bot can't "
                                    "initiate conversation with a user, HTTP 403)");
    QTest::newRow("403 blocked")
        << 403 << json << refusal(403, "Forbidden: bot was blocked by the user")
        << FAILURE + QStringLiteral("пользователь заблокировал бота: откройте чат с ботом в "
                                    "Telegram и разблокируйте его (Forbidden: bot was blocked "
                                    "by the user, HTTP 403)");
    QTest::newRow("403 kicked")
        << 403 << json << refusal(403, "Forbidden: bot was kicked from the supergroup chat")
        << FAILURE + QStringLiteral("бота удалили из группы: добавьте бота в группу снова "
                                    "(Forbidden: bot was kicked from the supergroup chat, "
                                    "HTTP 403)");
    QTest::newRow("403 not a member")
        << 403 << json << refusal(403, "Forbidden: bot is not a member of the channel chat")
        << FAILURE + QStringLiteral("бота нет в этой группе или канале: добавьте его туда "
                                    "(Forbidden: bot is not a member of the channel chat, "
                                    "HTTP 403)");
    QTest::newRow("403 deleted account")
        << 403 << json << refusal(403, "Forbidden: user is deactivated")
        << FAILURE + QStringLiteral("аккаунт получателя удалён: укажите в Chat ID другой чат "
                                    "(Forbidden: user is deactivated, HTTP 403)");
    QTest::newRow("400 too long")
        << 400 << json << refusal(400, "Bad Request: message is too long")
        << FAILURE + QStringLiteral("сообщение слишком длинное для Telegram и не отправлено: "
                                    "если это повторяется, сообщите разработчику (Bad Request: "
                                    "message is too long, HTTP 400)");
    QTest::newRow("429 retry after in parameters and description")
        << 429 << json
        << QByteArray(R"({"ok":false,"error_code":429,"description":"Too Many Requests: )"
                      R"(retry after 7","parameters":{"retry_after":7}})")
        << FAILURE + QStringLiteral("Telegram просит подождать 7 с: сообщения идут слишком "
                                    "часто, увеличьте интервал (Too Many Requests: retry after "
                                    "7, HTTP 429)");
    // The wait can come from either place. Here only the parameters name it, so 30 appears in the
    // advice but not in the quoted description. In the next row only the description has it, and
    // 12 must be read out of the text.
    QTest::newRow("429 retry after in parameters only")
        << 429 << json
        << QByteArray(R"({"ok":false,"description":"Too Many Requests",)"
                      R"("parameters":{"retry_after":30}})")
        << FAILURE + QStringLiteral("Telegram просит подождать 30 с: сообщения идут слишком "
                                    "часто, увеличьте интервал (Too Many Requests, HTTP 429)");
    QTest::newRow("429 retry after in description only")
        << 429 << json << refusal(429, "Too Many Requests: retry after 12")
        << FAILURE + QStringLiteral("Telegram просит подождать 12 с: сообщения идут слишком "
                                    "часто, увеличьте интервал (Too Many Requests: retry after "
                                    "12, HTTP 429)");
    QTest::newRow("502 from the Bot API")
        << 502 << json << refusal(502, "Bad Gateway")
        << FAILURE + QStringLiteral("сбой на стороне Telegram: попробуйте позже, следующая "
                                    "проверка отправит сообщение снова (Bad Gateway, HTTP 502)");
    // The body is not JSON, yet the line is the same advice as for the 502 above, with just the
    // status in parentheses as there is no description to quote.
    QTest::newRow("500 html error page")
        << 500 << QByteArray("text/html")
        << QByteArray("<html><body><h1>500 Internal Server Error</h1></body></html>")
        << FAILURE + QStringLiteral("сбой на стороне Telegram: попробуйте позже, следующая "
                                    "проверка отправит сообщение снова (HTTP 500)");
    // The token occurs twice, so replacing only the first occurrence would leave the second one in
    // the log.
    QTest::newRow("401 description repeating the token")
        << 401 << json
        << QByteArray(R"({"ok":false,"description":"bot 123456:TEST-token-not-real is )"
                      R"(revoked; 123456:TEST-token-not-real"})")
        << FAILURE + QStringLiteral("токен бота неверен или отозван: скопируйте токен у "
                                    "@BotFather заново (bot *** is revoked; ***, HTTP 401)");

    // Anything else is passed on in the API's own words.
    QTest::newRow("403 of another kind")
        << 403 << json << refusal(403, "Forbidden: bot can't send messages to bots")
        << FAILURE + QStringLiteral("Forbidden: bot can't send messages to bots (HTTP 403)");
    QTest::newRow("400 of another kind repeating the token")
        << 400 << json << refusal(400, "Bad Request: no bot 123456:TEST-token-not-real here")
        << FAILURE + QStringLiteral("Bad Request: no bot *** here (HTTP 400)");
    // A good status alone is not success: without a JSON answer that says ok, the send counts as
    // failed.
    QTest::newRow("200 not json") << 200 << QByteArray("text/plain") << QByteArray("sent!")
                                  << FAILURE +
                                         QStringLiteral("HTTP 200 OK, ответ не в формате JSON");
    QTest::newRow("200 ok false") << 200 << json << QByteArray(R"({"ok":false})")
                                  << FAILURE + QStringLiteral("ok: false (HTTP 200)");
    // An absent "ok" is treated like a false one, although the status is 200 and a result is
    // present.
    QTest::newRow("200 ok missing") << 200 << json << QByteArray(R"({"result":true})")
                                    << FAILURE + QStringLiteral("ok: false (HTTP 200)");
}

void TestTelegram::bot_api_answer_decides() {
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    HttpFake fake(answer(status, body, type));
    const bool sent = send(QStringLiteral("x"), at(fake.url()));
    // The leak is checked before the log is compared. If the token were in the log, a failing
    // QCOMPARE would print it.
    QVERIFY2(!captured().contains(TOKEN), "token in the log");
    // The return value and the log have to agree: true exactly when no line is expected, false
    // exactly when there is one.
    QCOMPARE(sent, line.isEmpty());
    QCOMPARE(logged(), line.isEmpty() ? QStringList() : QStringList{line});
    QCOMPARE(fake.requests().size(), 1); // one attempt, also after an error answer
}

// The detail is a part of the line and not the whole of it, so the words around it are free. The
// start of the line and the number of lines are still checked.
void TestTelegram::transport_failures_are_one_masked_line_data() {
    QTest::addColumn<QString>("where"); // refused, unresolvable, silent
    QTest::addColumn<QString>("detail");
    QTest::newRow("refused port") << QStringLiteral("refused") << QStringLiteral("refused");
    QTest::newRow("name does not resolve")
        << QStringLiteral("unresolvable") << QStringLiteral("nonexistent.invalid");
    QTest::newRow("server accepts and stays silent")
        << QStringLiteral("silent") << QStringLiteral("нет ответа от сервера за 300 мс");
}

void TestTelegram::transport_failures_are_one_masked_line() {
    QFETCH(QString, where);
    QFETCH(QString, detail);
    HttpFake fake([](const HttpRequest&) { return HttpResponse{.silent = true}; });
    QUrl base;
    if (where == QLatin1String("refused")) {
        // Listening on port 0 lets the system choose a free port. After the close nothing accepts
        // there, so a connection to it is refused at once, with no wait for the time-out.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort()));
        probe.close(); // nobody listens there now
    } else if (where == QLatin1String("unresolvable")) {
        // The top-level domain "invalid" is reserved never to exist, so the lookup fails on any
        // network.
        base = QUrl(QStringLiteral("http://nonexistent.invalid"));
    } else {
        base = fake.url();
    }
    constexpr auto timeout = 300ms;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!send(QStringLiteral("x"), at(base, timeout)));
    const auto took = std::chrono::milliseconds(clock.elapsed());

    const QStringList lines = logged();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(FAILURE) && lines[0].contains(detail), qPrintable(lines[0]));
    if (where == QLatin1String("silent")) {
        QCOMPARE(fake.requests().size(), 1);
        // The lower bound shows that the client really waited for its limit. The upper one is
        // loose on purpose, to allow for a loaded machine. The other two rows have no time bounds,
        // as they can fail immediately.
        QVERIFY(took >= timeout);
        QVERIFY(took < 5s);
    }
}

void TestTelegram::one_request_whatever_the_server_does_data() {
    using End = HttpResponse::End;
    QTest::addColumn<QByteArray>("raw"); // written after the whole request was read
    QTest::addColumn<int>("end");        // then: HttpResponse::End
    QTest::addColumn<QString>("line");   // empty: sent, nothing logged
    // The length is computed from the body, so the client can tell where the answer ends even when
    // the connection stays open, as in the first row.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(OK_ANSWER.size()) + "\r\n\r\n" + OK_ANSWER;
    QTest::newRow("answers ok") << ok << int(End::keep) << QString();
    QTest::newRow("answers ok and closes") << ok << int(End::close) << QString();
    // Without a length, the closing of the connection is what ends the body, so here a close means
    // success. In the rows with an announced length or an unfinished header it means a broken
    // answer.
    QTest::newRow("answers without a length and closes")
        << "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + OK_ANSWER
        << int(End::close) << QString();
    QTest::newRow("closes") << QByteArray() << int(End::close)
                            << FAILURE +
                                   QStringLiteral(
                                       "сервер закрыл соединение, не ответив (Connection closed)");
    // A reset gives the same line as an orderly close: in both cases the server went away without
    // a byte of answer.
    QTest::newRow("resets") << QByteArray() << int(End::reset)
                            << FAILURE +
                                   QStringLiteral(
                                       "сервер закрыл соединение, не ответив (Connection closed)");
    QTest::newRow("answers garbage")
        << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << int(End::keep)
        << FAILURE + QStringLiteral("сервер ответил не по протоколу HTTP (Invalid HTTP response)");
    QTest::newRow("half a header, then closes")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Ty") << int(End::close)
        << FAILURE + QStringLiteral("сервер закрыл соединение посреди ответа (Connection closed)");
    // 40 bytes are announced and 10 arrive. The fragment already reads "ok":true, but a body that
    // is cut short must not count as sent.
    QTest::newRow("body cut short")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\":true")
        << int(End::close)
        << FAILURE + QStringLiteral("сервер закрыл соединение посреди ответа (Connection closed)");
    // No bytes and an open connection look like silence to the client. The 300 ms in the line is
    // the limit that the test function passes to at().
    QTest::newRow("silent past the time-out")
        << QByteArray() << int(End::keep)
        << FAILURE + QStringLiteral("нет ответа от сервера за 300 мс (Timed out)");
    // A followed redirect would post the message a second time.
    QTest::newRow("redirect is not followed")
        << QByteArray("HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\n"
                      "Content-Length: 0\r\n\r\n")
        << int(End::keep)
        << FAILURE + QStringLiteral("HTTP 307 Temporary Redirect, ответ не в формате JSON");
    // The reason phrase is the server's own text and is repeated in the log line, so it needs the
    // same masking as a JSON description.
    QTest::newRow("token in the status line is masked")
        << "HTTP/1.1 418 teapot for bot" + TOKEN.toUtf8() + "\r\nContent-Length: 0\r\n\r\n"
        << int(End::keep)
        << FAILURE + QStringLiteral("HTTP 418 teapot for bot***, ответ не в формате JSON");
}

void TestTelegram::one_request_whatever_the_server_does() {
    QFETCH(QByteArray, raw);
    QFETCH(int, end);
    QFETCH(QString, line);
    HttpFake fake([&](const HttpRequest&) {
        // The enum travels through the data table as an int and is turned back here.
        return HttpResponse{.raw = raw, .end = HttpResponse::End(end)};
    });
    const bool sent = send(QStringLiteral("x"), at(fake.url(), 300ms));
    // Checked before anything else, since the message must not go out twice. A client that
    // silently repeats a request after a closed connection would show 2 here.
    QCOMPARE(fake.requests().size(), 1);
    QCOMPARE(sent, line.isEmpty());
    QVERIFY2(!captured().contains(TOKEN), "token in the log");
    QCOMPARE(logged(), line.isEmpty() ? QStringList() : QStringList{line});
}

void TestTelegram::goes_through_the_proxy_data() {
    QTest::addColumn<QString>("kind");  // http, socks5
    QTest::addColumn<QString>("proxy"); // tunnels, refuses, gone, password, given, wrong
    QTest::addColumn<QString>("host");  // of the Bot API's address
    QTest::addColumn<int>("delay_ms");  // before the server answers
    QTest::addColumn<QString>("line");  // the start of the one line; empty: sent
    const QString ip = QStringLiteral("127.0.0.1");
    // The prefix ends inside the parentheses, so the detail behind "Proxy refused:" may differ
    // between the kinds of proxy and of failure. The test function therefore compares with
    // startsWith().
    const QString refused =
        FAILURE + QStringLiteral("прокси-сервер не пропустил соединение, проверьте настройки "
                                 "прокси (Proxy refused: ");
    const QString password =
        FAILURE + QStringLiteral("прокси-сервер требует логин и пароль или не принял их, "
                                 "проверьте настройки прокси (Proxy authentication required: "
                                 "Proxy authentication failed)");
    for (const QString& kind : {QStringLiteral("http"), QStringLiteral("socks5")}) {
        // Starts a row named after the proxy kind and fills its first column. The caller streams
        // the remaining four: proxy, host, delay and line.
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(
                       qPrintable(kind + QStringLiteral(": ") + QString::fromLatin1(name)))
                   << kind;
        };
        row("tunnels") << QStringLiteral("tunnels") << ip << 0 << QString();
        // 1500 ms is well below the 5 s that at() allows, so a tunnel whose far end is slow still
        // has to succeed.
        row("tunnel to a slow answer") << QStringLiteral("tunnels") << ip << 1500 << QString();
        // Only the proxy may look the name up: this machine's resolver knows nothing here.
        row("the proxy looks the name up")
            << QStringLiteral("tunnels") << QStringLiteral("localhost") << 0 << QString();
        row("refuses") << QStringLiteral("refuses") << ip << 0 << refused;
        // A proxy that cannot be reached gives the same advice as one that refuses, because in
        // both cases the proxy settings are what the user has to check.
        row("not running") << QStringLiteral("gone") << ip << 0 << refused;
    }
    // Qt reads a SOCKS5 refusal of a name as "host not found", as some proxies mean it.
    QTest::newRow("socks5: refuses a name")
        << QStringLiteral("socks5") << QStringLiteral("refuses") << QStringLiteral("localhost") << 0
        << FAILURE + QStringLiteral("прокси-сервер не нашёл сервер localhost или не пропустил к "
                                    "нему, проверьте настройки прокси (Host not found)");
    QTest::newRow("socks5: asks for a password")
        << QStringLiteral("socks5") << QStringLiteral("password") << ip << 0 << password;
    // The counterpart of the two failing rows: with the right credentials the same kind of proxy
    // lets the message through.
    QTest::newRow("socks5: asks for a password, given")
        << QStringLiteral("socks5") << QStringLiteral("given") << ip << 0 << QString();
    QTest::newRow("socks5: asks for a password, a wrong one given")
        << QStringLiteral("socks5") << QStringLiteral("wrong") << ip << 0 << password;
}

void TestTelegram::goes_through_the_proxy() {
    using Mode = test::Socks5Proxy::Mode;
    QFETCH(QString, kind);
    QFETCH(QString, proxy);
    QFETCH(QString, host);
    QFETCH(int, delay_ms);
    QFETCH(QString, line);
    HttpFake fake([=](const HttpRequest&) {
        return HttpResponse{.content_type = "application/json",
                            .body = OK_ANSWER,
                            .delay = std::chrono::milliseconds(delay_ms)};
    });
    const bool http = kind == u"http";
    const bool asks = proxy == u"password" || proxy == u"given" || proxy == u"wrong";
    // Both proxies are created in every row, but only the one selected by kind is put into the
    // endpoint.
    test::ConnectProxy office(proxy == u"refuses");
    test::Socks5Proxy socks(proxy == u"refuses" ? Mode::refuse
                            : asks              ? Mode::password
                                                : Mode::tunnel);
    QUrl base = fake.url();
    base.setHost(host);
    notify::TelegramEndpoint endpoint = at(base);
    // No name can be resolved on this side. The rows with the host "localhost" succeed only if the
    // name is passed on to the proxy as it is.
    endpoint.resolver = [](const QString&) {
        return QList<QHostAddress>();
    };
    endpoint.proxy = http ? office.proxy() : socks.proxy();
    if (proxy == u"given" || proxy == u"wrong") {
        endpoint.proxy->setUser(QString::fromLatin1(test::Socks5Proxy::USER));
        endpoint.proxy->setPassword(proxy == u"given"
                                        ? QString::fromLatin1(test::Socks5Proxy::PASSWORD)
                                        : QStringLiteral("guess"));
    }
    QTcpServer probe;
    if (proxy == u"gone") {
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // The endpoint keeps the proxy's type and address and gets a port that was just given up,
        // so connecting to the proxy itself fails.
        endpoint.proxy->setPort(probe.serverPort());
        probe.close(); // nobody listens there now
    }

    const bool sent = send(QStringLiteral("x"), endpoint);
    const QStringList lines = logged();
    if (line.isEmpty()) {
        QCOMPARE(lines, QStringList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(line), qPrintable(lines[0]));
    }
    QCOMPARE(sent, line.isEmpty());
    QCOMPARE(fake.requests().size(), sent ? 1 : 0);
    // A tunnel asked for, never the form handed to the proxy in the clear. Qt's socket asks
    // a refusing HTTP proxy twice; nothing reaches the server either way.
    const QByteArray target = host.toLatin1() + ':' + QByteArray::number(fake.port());
    const QList<QByteArray> asked = http ? office.requests() : socks.requests();
    // Two groups have no target to compare. A proxy that is gone hears nothing, and in SOCKS5 the
    // login comes before the target is named, so a failed login ends the exchange too early. The
    // row with the right password is compared.
    if (proxy != u"gone" && !(asks && !sent)) {
        QVERIFY(!asked.isEmpty());
        for (const QByteArray& request : asked)
            QCOMPARE(request, http ? "CONNECT " + target + " HTTP/1.1" : target);
    }
    if (sent)
        QCOMPARE(asked.size(), 1);
}

void TestTelegram::reaches_a_name_whatever_its_first_address_does_data() {
    QTest::addColumn<QString>("via");           // direct, http, socks5: a proxy named by host
    QTest::addColumn<QStringList>("addresses"); // of the first hop's name: role and address
    QTest::addColumn<int>("limit_ms");          // to connect
    QTest::addColumn<QString>("line");          // empty: sent
    const QString direct = QStringLiteral("direct");
    const QString hole = QStringLiteral("hole "), refused = QStringLiteral("refused "),
                  up = QStringLiteral("up ");
    const QString v4 = QStringLiteral("127.0.0.1"), v6 = QStringLiteral("::1");
    // Further loopback addresses, so one name can have several addresses on this machine. No
    // server is started on them, which makes a "refused" entry refuse, while a "hole" entry gets a
    // BlackHole in the test function.
    const QString other = QStringLiteral("127.0.0.2"), third = QStringLiteral("127.0.0.3");
    const QString timed_out =
        FAILURE + QStringLiteral("не удалось подключиться к серверу за 500 мс (Connect timed out)");

    QTest::newRow("first address black-holed")
        << direct << QStringList{hole + other, up + v4} << 5000 << QString();
    QTest::newRow("IPv6 black-holed, IPv4 answers")
        << direct << QStringList{hole + v6, up + v4} << 5000 << QString();
    QTest::newRow("first address refused")
        << direct << QStringList{refused + third, up + v4} << 5000 << QString();
    // Nothing here ever answers or refuses, so only the connect limit can end the attempt. It is
    // set to 500 ms, the number that the expected line quotes.
    QTest::newRow("all black-holed")
        << direct << QStringList{hole + other, hole + third} << 500 << timed_out;
    QTest::newRow("all refused") << direct << QStringList{refused + other, refused + third} << 5000
                                 << FAILURE +
                                        QStringLiteral(
                                            "сервер отказал в соединении, проверьте подключение к "
                                            "интернету и прокси (Connection refused)");
    QTest::newRow("IPv4 only") << direct << QStringList{up + v4} << 5000 << QString();
    QTest::newRow("IPv6 loopback") << direct << QStringList{up + v6} << 5000 << QString();
    QTest::newRow("name without addresses")
        << direct << QStringList() << 5000
        << FAILURE + QStringLiteral("сервер api.telegram.test не найден, проверьте подключение "
                                    "к интернету (Host not found)");
    // With a proxy the addresses belong to the proxy's name and not to the server's, as the proxy
    // is the first hop that the client has to reach.
    QTest::newRow("HTTP proxy, its first address black-holed")
        << QStringLiteral("http") << QStringList{hole + other, up + v4} << 5000 << QString();
    QTest::newRow("HTTP proxy, all its addresses black-holed")
        << QStringLiteral("http") << QStringList{hole + other, hole + third} << 500 << timed_out;
    QTest::newRow("HTTP proxy without addresses")
        << QStringLiteral("http") << QStringList() << 5000
        << FAILURE + QStringLiteral("прокси-сервер не пропустил соединение, проверьте настройки "
                                    "прокси (Proxy refused: Proxy host not found)");
    QTest::newRow("SOCKS5 proxy, its first address black-holed")
        << QStringLiteral("socks5") << QStringList{hole + other, up + v4} << 5000 << QString();
}

void TestTelegram::reaches_a_name_whatever_its_first_address_does() {
    QFETCH(QString, via);
    QFETCH(QStringList, addresses);
    QFETCH(int, limit_ms);
    QFETCH(QString, line);
    // Only an IPv6 address contains a colon, so this picks the rows that need IPv6. The temporary
    // server tries to bind ::1 and is gone again before the fakes start.
    if (addresses.join(u' ').contains(u':') && !QTcpServer().listen(QHostAddress::LocalHostIPv6))
        QSKIP("this machine has no IPv6 loopback");
    QHostAddress server_address(QHostAddress::LocalHost);
    for (const QString& entry : addresses)
        if (via == u"direct" && entry.startsWith(u"up "))
            server_address = QHostAddress(entry.section(u' ', 1));
    HttpFake fake(answer(200, OK_ANSWER), server_address);
    test::ConnectProxy office;
    test::Socks5Proxy socks;

    // The first hop answers on one port at whichever of the addresses is up.
    notify::TelegramEndpoint endpoint = at(fake.url());
    QString name = QStringLiteral("api.telegram.test");
    quint16 port = fake.port();
    if (via == u"direct") {
        QUrl base = fake.url();
        base.setHost(name);
        endpoint.base = base.toString();
    } else {
        name = QStringLiteral("proxy.office.test");
        endpoint.proxy = via == u"http" ? office.proxy() : socks.proxy();
        endpoint.proxy->setHostName(name);
        // A client tries all addresses of a name on the same port, so the holes have to occupy the
        // port of whatever the first hop is: the server in a direct row, the proxy otherwise.
        port = endpoint.proxy->port();
    }
    // Kept until the function ends, because an address is a black hole only as long as its object
    // exists, and that must cover the whole send.
    std::vector<std::unique_ptr<test::BlackHole>> holes;
    QList<QHostAddress> found;
    for (const QString& entry : addresses) {
        const QHostAddress address(entry.section(u' ', 1));
        // Every address goes into the answer in the row's order, those that refuse included. The
        // order matters, as the rows put the unusable address first.
        found.append(address);
        if (entry.startsWith(u"hole ")) {
            holes.push_back(std::make_unique<test::BlackHole>(address, port));
            QVERIFY2(holes.back()->ready(), qPrintable(entry));
        }
    }
    int lookups = 0;
    endpoint.resolver = [&](const QString& asked) {
        ++lookups;
        // Only the first hop's name has addresses. In a proxy row, asking for the server's name
        // would get an empty list.
        return asked == name ? found : QList<QHostAddress>();
    };
    const auto limit = std::chrono::milliseconds(limit_ms);
    endpoint.timeout = limit;

    QElapsedTimer clock;
    clock.start();
    const bool sent = send(QStringLiteral("x"), endpoint);
    const auto took = std::chrono::milliseconds(clock.elapsed());
    QCOMPARE(logged(), line.isEmpty() ? QStringList() : QStringList{line});
    QCOMPARE(sent, line.isEmpty());
    QCOMPARE(fake.requests().size(), sent ? 1 : 0);
    // One lookup serves all addresses, and a failed address must not cause another. The counter is
    // read after send() has joined its worker.
    QCOMPARE(lookups, 1);
    // One tunnel asked for, on the connection that won.
    if (via != u"direct")
        QCOMPARE((via == u"http" ? office.requests() : socks.requests()).size(), sent ? 1 : 0);
    // The limit in the successful rows is 5 s. Finishing within 1.5 s shows that the next address
    // is tried well before the limit, and not only once the first has used it up. The failing row
    // must have waited for its limit in full.
    if (sent)
        QVERIFY2(took < 1500ms, qPrintable(QString::number(took.count()))); // not the limit
    else if (line == FAILURE + QStringLiteral("не удалось подключиться к серверу за 500 мс "
                                              "(Connect timed out)"))
        QVERIFY(took >= limit);
}

void TestTelegram::answer_without_end_is_one_line_data() {
    QTest::addColumn<QByteArray>("head");  // written first
    QTest::addColumn<QByteArray>("piece"); // then over and over
    QTest::addColumn<int>("every_ms");     // 0: as fast as the client reads
    QTest::addColumn<int>("total_ms");     // the limit on the whole answer
    QTest::addColumn<QString>("line");
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    // 64 KiB is 65536 bytes, or 10000 in hexadecimal, which is the chunk size written in the row
    // with chunked encoding. The two must change together, or the chunks would be malformed.
    const QByteArray mass(64 * 1024, 'x');
    const QString too_large =
        FAILURE + QStringLiteral("ответ сервера больше 16 МБ, он не прочитан (Answer larger than "
                                 "16 MB)");
    const QString too_slow =
        FAILURE + QStringLiteral("ответ сервера не пришёл целиком за 1 с (Answer not complete "
                                 "within 1 s)");
    // The size ends these long before the time would.
    QTest::newRow("announces 100 GB and streams") << ok + "Content-Length: 100000000000\r\n\r\n"
                                                  << mass << 0 << 20000 << too_large;
    QTest::newRow("streams chunks without end") << ok + "Transfer-Encoding: chunked\r\n\r\n"
                                                << "10000\r\n" + mass + "\r\n"
                                                << 0 << 20000 << too_large;
    // With neither a length nor chunks, only a closed connection could end this body, and the fake
    // keeps writing. The cap on the size is what stops the client.
    QTest::newRow("streams without a length or an end") << ok + "\r\n"
                                                        << mass << 0 << 20000 << too_large;
    // At one byte every 100 ms the announced 1000 bytes would take 100 s. The gaps are far below
    // the limit on silence, so only the limit on the whole answer, 1 s here, can end it.
    QTest::newRow("trickles its body") << ok + "Content-Length: 1000\r\n\r\n"
                                       << QByteArray("x") << 100 << 1000 << too_slow;
    // The head has no blank line at its end, and one more header line follows every 100 ms, so the
    // body never begins. The limit on the whole answer has to cover the head too.
    QTest::newRow("trickles its head")
        << ok << QByteArray("X-Pad: x\r\n") << 100 << 1000 << too_slow;
}

// Whatever the server keeps sending, the send ends in one line, and what the client took in
// stays near the cap: it does not read on until the connection ends.
void TestTelegram::answer_without_end_is_one_line() {
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, piece);
    QFETCH(int, every_ms);
    QFETCH(int, total_ms);
    QFETCH(QString, line);
    HttpFake fake([=](const HttpRequest&) {
        return HttpResponse{
            .raw = head, .endless = piece, .every = std::chrono::milliseconds(every_ms)};
    });
    notify::TelegramEndpoint endpoint = at(fake.url());
    // A limit of its own beside endpoint.timeout, which stays at the 5 s set by at(). The
    // streaming rows get 20 s here, so that the size is reached first.
    endpoint.total_timeout = std::chrono::milliseconds(total_ms);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!send(QStringLiteral("x"), endpoint));
    // For the trickling rows the time must lie between the total limit and the silence limit, that
    // is from 1 s to under 5 s. This shows which of the two ended the call.
    const auto took = std::chrono::milliseconds(clock.elapsed());
    QCOMPARE(logged(), QStringList{line});
    QCOMPARE(fake.requests().size(), 1);
    // Counts what the server wrote, including bytes still in socket buffers that the client never
    // read. That is why the bound is twice the cap and not the cap itself.
    QVERIFY2(fake.bytes_sent() < 2 * net::ANSWER_LIMIT,
             qPrintable(QString::number(fake.bytes_sent())));
    if (every_ms > 0)
        QVERIFY(took >= endpoint.total_timeout && took < endpoint.timeout);
}

void TestTelegram::timeout_counts_silence_not_total_time_data() {
    QTest::addColumn<int>("pause_ms");   // between the pieces of the answer
    QTest::addColumn<int>("timeout_ms"); // 0: the product's own limit
    QTest::addColumn<bool>("sent");
    // Four pieces 150 ms apart take 600 ms in all, longer than the 500 ms allowed.
    QTest::newRow("slow but never silent for long") << 150 << 500 << true;
    // The first pause of 600 ms already exceeds the 150 ms allowed, although the status and the
    // first piece have arrived.
    QTest::newRow("silent between pieces too long") << 600 << 150 << false;
    // The limit is left unset here, so this row checks the default value itself. It needs more
    // than 10 s to run, as the pause must be longer than that default.
    QTest::newRow("the product's 10 s limit") << 10500 << 0 << false;
}

void TestTelegram::timeout_counts_silence_not_total_time() {
    QFETCH(int, pause_ms);
    QFETCH(int, timeout_ms);
    QFETCH(bool, sent);
    // Long enough to arrive in four pieces.
    const QByteArray body = R"({"ok":true,"result":{"text":")" + QByteArray(200, 'x') + "\"}}";
    HttpFake fake(answer(200, body, "application/json", std::chrono::milliseconds(pause_ms)));
    // Built by hand, because at() would always set a time-out and so hide the default that the
    // last row is about.
    notify::TelegramEndpoint endpoint;
    endpoint.base = fake.url().toString();
    if (timeout_ms > 0)
        endpoint.timeout = std::chrono::milliseconds(timeout_ms);
    QCOMPARE(send(QStringLiteral("x"), endpoint), sent);
    // The log gives 150 as "150 мс" but the default as "10 с", so the expected unit changes with
    // the row.
    const QString limit =
        timeout_ms > 0 ? QStringLiteral("%1 мс").arg(timeout_ms) : QStringLiteral("10 с");
    QCOMPARE(logged(), sent ? QStringList()
                            : QStringList{FAILURE + QStringLiteral("нет ответа от сервера за ") +
                                          limit + QStringLiteral(" (Timed out)")});
}

void TestTelegram::certificate_is_verified_data() {
    QTest::addColumn<QString>("via");  // direct, http, socks5
    QTest::addColumn<QString>("host"); // of the Bot API's address, resolved to 127.0.0.1
    QTest::addColumn<bool>("trusted"); // the certificate added to the store
    QTest::addColumn<bool>("sent");
    const QString ip = QStringLiteral("127.0.0.1");
    for (const QString& via :
         {QStringLiteral("direct"), QStringLiteral("http"), QStringLiteral("socks5")}) {
        // The certificate is self-signed and was made minutes ago, so the system's store cannot
        // vouch for it. The row is repeated for both proxies, as a tunnel must not weaken the
        // check.
        QTest::newRow(qPrintable(via + QStringLiteral(", system store only")))
            << via << ip << false << false;
        QTest::newRow(qPrintable(via + QStringLiteral(", added as trusted")))
            << via << ip << true << true;
    }
    // The name is what the certificate must show, not the address connected to.
    QTest::newRow("by a name the certificate shows")
        << QStringLiteral("direct") << QStringLiteral("api.telegram.test") << true << true;
    QTest::newRow("by a name it does not show, at an address it does")
        << QStringLiteral("direct") << QStringLiteral("other.telegram.test") << true << false;
}

void TestTelegram::certificate_is_verified() {
    // Wine's schannel cannot serve TLS, so no row can pass there; the client side under wine
    // is win_tls_client's, against a server on the host.
    if (qEnvironmentVariable("QTEST_ENVIRONMENT") == u"wine")
        QSKIP("no TLS server under wine");
    QFETCH(QString, via);
    QFETCH(QString, host);
    QFETCH(bool, trusted);
    QFETCH(bool, sent);
    HttpFake fake(answer(200, OK_ANSWER), server_tls_);
    test::ConnectProxy office;
    test::Socks5Proxy socks;
    QUrl base = fake.url();
    base.setHost(host);
    notify::TelegramEndpoint endpoint = at(base);
    // Guards the test itself: over plain HTTP no certificate would be involved, and the rows that
    // expect success would prove nothing.
    QVERIFY(endpoint.base.startsWith(QLatin1String("https://")));
    // Any name leads to the local server, so the hosts in the table need no real DNS entry and no
    // row reaches the network.
    endpoint.resolver = [](const QString&) {
        return QList<QHostAddress>{QHostAddress::LocalHost};
    };
    if (via != u"direct")
        endpoint.proxy = via == u"http" ? office.proxy() : socks.proxy();
    if (trusted)
        endpoint.extra_ca_certificates = {certificate_};
    QCOMPARE(send(QStringLiteral("x"), endpoint), sent);
    if (sent) {
        QCOMPARE(logged(), QStringList());
        QCOMPARE(fake.requests().size(), 1);
    } else {
        const QStringList lines = logged();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(FAILURE +
                                     QStringLiteral("сертификат сервера не признан доверенным")),
                 qPrintable(lines[0]));
        QCOMPARE(fake.requests().size(), 0); // nothing left over an unverified channel
    }
}

KARGOLAN_TEST_MAIN(QApplication, TestTelegram)
#include "tst_telegram.moc"
