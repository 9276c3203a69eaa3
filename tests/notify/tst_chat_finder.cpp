/*
 * Runs the chat finder in a real main window against a local HTTP fake, and checks what the user
 * sees and what the server received. Each row gets a fresh window from init(), connects the finder
 * to an endpoint, starts a Dispatcher and triggers the action. The Dispatcher must be running
 * before the press, because the finder's boxes and chooser wait for an answer in their own event
 * loops. It clicks them from a timer and records what they showed. finder_done() then waits for
 * the finder to end and its queued log line to arrive, after which the chat field, boxes, rows,
 * log and requests are compared. cleanup() ends every row by checking that the token reached
 * neither the log pane nor Qt's messages.
 */
#include "notify/chat_finder.h"
#include "ui/main_window.h"
#include "ui/translation.h"

#include "http_fake.h"
#include "qt_messages.h"
#include "test_main.h"
#include "window_probe.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace kargolan;
using namespace std::chrono_literals;
using test::HttpFake;
using test::HttpRequest;
using test::HttpResponse;

namespace {

// Obviously fake, and not shaped like a real token.
const QString TOKEN = QStringLiteral("123456:TEST-token-not-real");
// The whole request target, compared byte for byte. A query string, such as an offset that would
// confirm updates, or a blank left around the token makes the comparison fail. TOKEN is defined
// above it in the same file, so it is already initialized when this is built.
const QByteArray GET_UPDATES = "/bot" + TOKEN.toUtf8() + "/getUpdates";

// A chat that shows up through a message. First name and username together make the label in the
// tables, "Иван @ivan_p", and the private chat's ID is positive.
const QByteArray IVAN =
    R"({"update_id":1,"message":{"message_id":5,"date":1700000000,"chat":{"id":123456789,)"
    R"("type":"private","first_name":"Иван","username":"ivan_p"},"text":"/start"}})";
// A chat that shows up only through a change of the bot's membership, with no message in the
// update, so the finder has to read more than "message". Its date is 100 seconds after IVAN's,
// which the row order in finder_paths_data() does not follow.
const QByteArray DISPATCH =
    R"({"update_id":2,"my_chat_member":{"date":1700000100,"chat":{"id":-1001234567890,)"
    R"("type":"supergroup","title":"Диспетчерская"},"new_chat_member":{"status":"member"}}})";

// An empty list joins to nothing and gives "result":[], a valid answer without updates.
QByteArray updates(const QByteArrayList& list) {
    return R"({"ok":true,"result":[)" + list.join(',') + "]}";
}

// The description goes into the JSON as it is, without escaping, so it must hold no double quote
// or backslash. An apostrophe, as in "can't", is fine.
QByteArray refusal(int code, const QByteArray& description) {
    return R"({"ok":false,"error_code":)" + QByteArray::number(code) + R"(,"description":")" +
           description + "\"}";
}

// What the dispatcher saw of the finder, and how they answer its chooser.
struct Seen {
    QStringList boxes; // "error|information: title: text"
    QStringList rows;  // of the chooser, when it opened
};

// Answers each box and the chooser as they open, on the UI thread's timer, inside the
// dialog's own event loop. pick: the chooser's row for OK, -1 for Cancel.
class Dispatcher {
public:
    explicit Dispatcher(int pick)
        : pick_(pick) {
        // The connection has no context object and lives as long as its sender. timer_ is a
        // member, so the lambda cannot run after this Dispatcher is gone.
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start(20);
    }
    Seen seen;

private:
    void answer() {
        // One tick answers whatever is open at that moment, and later ticks answer what opens
        // next. A dialog that was closed but still exists is skipped as invisible, so it is not
        // recorded twice.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible())
                continue;
            // QMessageBox is itself a QDialog, so it has to be tested first. In the other order a
            // message box would be taken for the chooser, and the search for its list would yield
            // null.
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                const char* kind = box->icon() == QMessageBox::Critical      ? "error"
                                   : box->icon() == QMessageBox::Information ? "information"
                                                                             : "other";
                seen.boxes << QLatin1String(kind) + QStringLiteral(": ") + box->windowTitle() +
                                  QStringLiteral(": ") + box->text();
                box->button(QMessageBox::Ok)->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
                // Any other visible dialog is taken for the chooser and must hold a list and a
                // button box, since neither pointer is checked. Rows are appended, so a chooser
                // that opened twice would show up as repeated rows.
                auto* list = dialog->findChild<QListWidget*>();
                for (int i = 0; i < list->count(); ++i)
                    seen.rows << list->item(i)->text();
                auto* buttons = dialog->findChild<QDialogButtonBox*>();
                if (pick_ < 0) {
                    buttons->button(QDialogButtonBox::Cancel)->click();
                } else {
                    // The row is made current before OK is clicked, because the click can end the
                    // dialog at once. The pick must be an index that exists in the list.
                    list->setCurrentRow(pick_);
                    buttons->button(QDialogButtonBox::Ok)->click();
                }
            }
        }
    }
    int pick_;
    QTimer timer_;
};

// The 300 ms limit keeps the row with a silent server short, and that row's expected text quotes
// the same number.
notify::TelegramEndpoint at(const QUrl& base) {
    notify::TelegramEndpoint endpoint;
    endpoint.base = base.toString();
    endpoint.timeout = 300ms;
    return endpoint;
}

// Waits until the finder is done with all its boxes and its log line is in the pane.
bool finder_done() {
    // The wait runs the event loop, which the finder and the Dispatcher's timer both need. After
    // 10 s it gives up and returns false, so a finder that hangs fails the caller's QVERIFY and
    // does not block the run.
    if (!QTest::qWaitFor([] { return !notify::chat_finder_busy(); }, 10000))
        return false;
    QCoreApplication::sendPostedEvents(); // the log line it queued before it ended
    return true;
}

// Presses the finder as the user does and waits until it is done.
bool press_and_wait() {
    // trigger() returns while the request is still running, so the result can be checked only
    // after finder_done().
    ui::main_window().find_chat_action->trigger();
    return finder_done();
}

} // namespace

class TestChatFinder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void finder_paths_data();
    void finder_paths();
    void no_token_gives_the_box_and_no_request_data();
    void no_token_gives_the_box_and_no_request();
    void second_press_while_running_does_nothing();
    void goes_through_the_notifiers_proxy();
};

void TestChatFinder::initTestCase() {
    test::capture_qt_messages();
    QVERIFY(ui::install_qt_russian());
}

// Qt Test calls this before every data row, so no field text, log line or finder connection
// carries over from one row to the next.
void TestChatFinder::init() {
    ui::MainWindow& w = ui::build_window();
    // Blanks around the token, as pasted: the request uses it trimmed.
    w.tg_token_entry->setText(QStringLiteral("  ") + TOKEN + QStringLiteral(" \t"));
    w.app->show();
    // Messages from building and showing the window are dropped here, so the row starts with an
    // empty record.
    test::forget_qt_messages();
}

void TestChatFinder::cleanup() {
    // The pane is read first, because destroy_window() takes it away. The check comes last,
    // because a failing QVERIFY2 returns at once and would leave the window behind.
    const bool leaked = ui::main_window().text_box->toPlainText().contains(TOKEN) ||
                        test::qt_messages().contains(TOKEN);
    ui::destroy_window();
    QVERIFY2(!leaked, "the token reached the log or Qt's messages");
}

// The status column also selects how the server behaves: a positive number is an ordinary HTTP
// answer, 0 writes raw and closes the connection, and -1 stays silent. The boxes are in the form
// Dispatcher records, so "error: Ошибка: ..." is an error icon, the title "Ошибка" and then the
// text.
void TestChatFinder::finder_paths_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("raw"); // written in place of an answer when set
    QTest::addColumn<int>("pick");       // the chooser's row, -1 Cancel
    QTest::addColumn<QString>("field");  // the chat field afterwards, from "-100 old"
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("log");
    const QString old = QStringLiteral("-100 old");
    const QString error = QStringLiteral("error: Ошибка: ID чата не найден.\n\n");
    const QString ivan_row = QStringLiteral("личный чат «Иван @ivan_p»: 123456789");
    const QString dispatch_row = QStringLiteral("группа «Диспетчерская»: -1001234567890");
    const QByteArray none;

    QTest::newRow("a private chat: one press fills the field")
        << 200 << updates({IVAN}) << none << 0 << QStringLiteral("123456789") << QStringList()
        << QStringList()
        << QStringList{QStringLiteral("🔎 Найден чат: личный чат «Иван @ivan_p», ID 123456789")};
    // The chooser lists chats in the reverse of the answer's order. DISPATCH comes before IVAN in
    // the answer, so IVAN is row 0 and the group is row 1, and pick 1 selects the group. Sorting
    // by date would put the group first, as its date is later.
    QTest::newRow("a private chat and a group: the group chosen")
        << 200 << updates({DISPATCH, IVAN}) << none << 1 << QStringLiteral("-1001234567890")
        << QStringList{ivan_row, dispatch_row} << QStringList()
        << QStringList{QStringLiteral("🔎 Выбран чат: группа «Диспетчерская», ID -1001234567890")};
    // The same two updates swapped give the rows swapped, which pins the order to the answer and
    // not to the chat's kind. Cancel leaves the field alone and writes no log line.
    QTest::newRow("the chooser cancelled: the field as it was")
        << 200 << updates({IVAN, DISPATCH}) << none << -1 << old
        << QStringList{dispatch_row, ivan_row} << QStringList() << QStringList();
    // An empty result is a successful answer, so the box has the information icon and the error
    // prefix is absent.
    QTest::newRow("no updates: the advice")
        << 200 << updates({}) << none << 0 << old << QStringList()
        << QStringList{QStringLiteral(
               "information: ID чата не найден: Бот не получал сообщений за последние сутки, "
               "поэтому ID чата не найден.\n\n"
               "• Личный чат: откройте бота в Telegram и нажмите «Start» или отправьте ему любое "
               "сообщение.\n"
               "• Группа: добавьте бота в группу и отправьте в ней /start.\n\n"
               "Затем снова нажмите «Найти ID чата».")}
        << QStringList();
    QTest::newRow("409 a webhook is set: the advice")
        << 409
        << refusal(409, "Conflict: can't use getUpdates method while webhook is active; use "
                        "deleteWebhook to delete the webhook first")
        << none << 0 << old << QStringList()
        << QStringList{error +
                       QStringLiteral("У этого бота включён webhook: пока он включён, Telegram не "
                                      "показывает программе чаты бота. Отключите webhook там, где "
                                      "его включали (в другой программе или сервисе), или создайте "
                                      "для Kargolan отдельного бота у @BotFather (Conflict: can't "
                                      "use getUpdates method while webhook is active; use "
                                      "deleteWebhook to delete the webhook first, HTTP 409)")}
        << QStringList();
    // Status and error code are the same as in the webhook row above. Only the description tells
    // the two causes apart, and each needs different advice.
    QTest::newRow("409 another program reads the updates")
        << 409
        << refusal(409, "Conflict: terminated by other getUpdates request; make sure that only "
                        "one bot instance is running")
        << none << 0 << old << QStringList()
        << QStringList{error +
                       QStringLiteral("Сообщения этого бота сейчас читает другая программа: "
                                      "закройте её или создайте для Kargolan отдельного бота у "
                                      "@BotFather (Conflict: terminated by other getUpdates "
                                      "request; make sure that only one bot instance is running, "
                                      "HTTP 409)")}
        << QStringList();
    QTest::newRow("401 the token")
        << 401 << refusal(401, "Unauthorized") << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("Токен бота неверен или отозван: скопируйте токен у "
                                              "@BotFather заново (Unauthorized, HTTP 401)")}
        << QStringList();
    QTest::newRow("404 the token")
        << 404 << refusal(404, "Not Found") << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("Токен бота неверен: скопируйте токен у @BotFather "
                                              "заново, целиком и без «bot» в начале (Not Found, "
                                              "HTTP 404)")}
        << QStringList();
    QTest::newRow("429 Telegram asks to wait")
        << 429
        << QByteArray(R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry )"
                      R"(after 5","parameters":{"retry_after":5}})")
        << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("Telegram просит подождать 5 с: нажмите «Найти ID "
                                              "чата» снова чуть позже (Too Many Requests: retry "
                                              "after 5, HTTP 429)")}
        << QStringList();
    // The body is not JSON, yet the box speaks of a failure at Telegram: the 5xx status takes
    // precedence over the unreadable body.
    QTest::newRow("502 Telegram's own failure")
        << 502 << QByteArray("<html>Bad Gateway</html>") << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("Сбой на стороне Telegram: нажмите «Найти ID чата» "
                                              "снова чуть позже (HTTP 502)")}
        << QStringList();
    // cleanup() looks only at the log and Qt's messages, so the masking of the token inside a box
    // is proved by this row's exact text.
    QTest::newRow("a refusal of another kind, the token in it masked")
        << 400 << refusal(400, "Bad Request: no updates for bot " + TOKEN.toUtf8()) << none << 0
        << old << QStringList()
        << QStringList{error + QStringLiteral("Bad Request: no updates for bot *** (HTTP 400)")}
        << QStringList();
    QTest::newRow("200 but not JSON")
        << 200 << QByteArray("<html>portal</html>") << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("HTTP 200 OK, ответ не в формате JSON")}
        << QStringList();
    QTest::newRow("200 without a list of updates")
        << 200 << QByteArray(R"({"ok":true,"result":true})") << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("В ответе Telegram нет списка обновлений")}
        << QStringList();
    QTest::newRow("the server closes without an answer")
        << 0 << none << QByteArray("") << 0 << old << QStringList()
        << QStringList{error +
                       QStringLiteral("Сервер закрыл соединение, не ответив (Connection closed)")}
        << QStringList();
    QTest::newRow("the server stays silent")
        << -1 << none << none << 0 << old << QStringList()
        << QStringList{error + QStringLiteral("Нет ответа от сервера за 300 мс (Timed out)")}
        << QStringList();
}

void TestChatFinder::finder_paths() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, raw);
    QFETCH(int, pick);
    QFETCH(QString, field);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, log);
    // The handler refers to this function's locals. They are declared before the fake, so they
    // outlive it.
    HttpFake fake([&](const HttpRequest&) {
        if (status < 0)
            return HttpResponse{.silent = true};
        if (status == 0)
            return HttpResponse{.raw = raw, .end = HttpResponse::End::close};
        return HttpResponse{.status = status, .content_type = "application/json", .body = body};
    });
    ui::MainWindow& w = ui::main_window();
    w.tg_chat_entry->setText(QStringLiteral("-100 old"));
    notify::connect_chat_finder(w, at(fake.url()));
    // It must exist before the press. Without it the first box would wait for a click that never
    // comes, until finder_done() gives up.
    Dispatcher dispatcher(pick);
    QVERIFY(press_and_wait());

    QCOMPARE(w.tg_chat_entry->text(), field);
    QCOMPARE(dispatcher.seen.rows, rows);
    QCOMPARE(dispatcher.seen.boxes, boxes);
    QCOMPARE(test::log_messages(), log);
    // One getUpdates with the trimmed token and nothing that confirms updates; no
    // sendMessage, nor any other request.
    const QList<HttpRequest> requests = fake.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].method, QByteArray("GET"));
    QVERIFY2(requests[0].target == GET_UPDATES, "the target is /bot<token>/getUpdates, no query");
    QCOMPARE(requests[0].body, QByteArray());
}

void TestChatFinder::no_token_gives_the_box_and_no_request_data() {
    QTest::addColumn<QString>("token");
    QTest::newRow("empty") << QString();
    QTest::newRow("blanks only") << QStringLiteral(" \t ");
}

void TestChatFinder::no_token_gives_the_box_and_no_request() {
    QFETCH(QString, token);
    // No handler is given, as no request is expected. The check on connections() below is stricter
    // than one on requests: the finder must not even open a connection.
    HttpFake fake;
    ui::MainWindow& w = ui::main_window();
    w.tg_token_entry->setText(token);
    w.tg_chat_entry->setText(QStringLiteral("-100 old"));
    notify::connect_chat_finder(w, at(fake.url()));
    Dispatcher dispatcher(0);
    QVERIFY(press_and_wait());
    QCOMPARE(dispatcher.seen.boxes,
             QStringList{QStringLiteral("error: Ошибка: Сначала вставьте токен бота")});
    QCOMPARE(fake.connections(), 0);
    QCOMPARE(w.tg_chat_entry->text(), QStringLiteral("-100 old"));
    QCOMPARE(test::log_messages(), QStringList());
}

// The press returns at once, and presses while the request runs are lost; once it is done, a
// press asks again.
void TestChatFinder::second_press_while_running_does_nothing() {
    // The answer takes 500 ms, which leaves time for further presses while the request runs. The
    // 300 ms that at() sets would end the request first, so the limit is raised to 5 s below.
    HttpFake fake([](const HttpRequest&) {
        return HttpResponse{
            .content_type = "application/json", .body = updates({IVAN}), .delay = 500ms};
    });
    ui::MainWindow& w = ui::main_window();
    notify::TelegramEndpoint endpoint = at(fake.url());
    endpoint.timeout = 5s;
    notify::connect_chat_finder(w, endpoint);
    Dispatcher dispatcher(0);
    w.find_chat_action->trigger();
    QVERIFY(notify::chat_finder_busy());
    QCOMPARE(w.tg_chat_entry->text(), QString()); // returned before the answer
    // Waiting until the server holds the request makes sure that the next two presses fall within
    // the delay, and not before the request was sent.
    QVERIFY(QTest::qWaitFor([&] { return fake.requests().size() == 1; }, 5000));
    w.find_chat_action->trigger();
    w.find_chat_action->trigger();
    QVERIFY(finder_done());
    QCOMPARE(w.tg_chat_entry->text(), QStringLiteral("123456789"));
    QCOMPARE(fake.requests().size(), 1);

    QVERIFY(press_and_wait());
    QCOMPARE(fake.requests().size(), 2);
    // Two finished searches, two lines. The two ignored presses wrote nothing.
    QCOMPARE(test::log_messages().size(), 2);
    QCOMPARE(dispatcher.seen.boxes, QStringList());
}

// The notifier's transport: a Bot API that only the configured proxy can reach.
void TestChatFinder::goes_through_the_notifiers_proxy() {
    HttpFake fake([](const HttpRequest&) {
        return HttpResponse{.content_type = "application/json", .body = updates({IVAN})};
    });
    test::ConnectProxy office;
    QUrl base = fake.url();
    base.setHost(QStringLiteral("localhost")); // looked up by the proxy alone
    notify::TelegramEndpoint endpoint = at(base);
    // This resolver knows no address. A finder that looked the name up itself, or went around the
    // proxy, would fail here, so success shows that the name travelled to the proxy unresolved.
    endpoint.resolver = [](const QString&) {
        return QList<QHostAddress>();
    };
    endpoint.proxy = office.proxy();
    ui::MainWindow& w = ui::main_window();
    notify::connect_chat_finder(w, endpoint);
    Dispatcher dispatcher(0);
    QVERIFY(press_and_wait());
    QCOMPARE(dispatcher.seen.boxes, QStringList());
    QCOMPARE(w.tg_chat_entry->text(), QStringLiteral("123456789"));
    // The list holds exactly one entry, so the finder opened one tunnel, asking for the host by
    // name and for the fake's own port.
    QCOMPARE(office.requests(), QList<QByteArray>{"CONNECT localhost:" +
                                                  QByteArray::number(fake.port()) + " HTTP/1.1"});
    QCOMPARE(fake.requests().size(), 1);
}

KARGOLAN_TEST_MAIN(QApplication, TestChatFinder)
#include "tst_chat_finder.moc"
