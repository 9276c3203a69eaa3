// The whole job in a real Chromium under the X display: the exchange and the Bot API are
// loopback fakes, the login box is dismissed by the test.
#include "e2e_fixture.h"
#include "polling/worker.h"
#include "port_gate.h"
#include "process_probe.h"
#include "test_main.h"
#include "ui/main_window.h"
#include "ui/window_access.h"
#include "window_probe.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>

using namespace kargolan;
using polling::WorkerState;
using test::log_messages;

namespace {

constexpr int BROWSER_TIMEOUT = 60000;
const QString SENT = QStringLiteral("✅ Отправлено в Telegram");
const QString POLL = QStringLiteral("🔁 Проверка грузов...");
const QString STOPPING = QStringLiteral("⛔ Остановка...");
const QString STOPPED = QStringLiteral("⛔ Парсер остановлен");
const QString ALERT_SENT = QStringLiteral("📣 В Telegram отправлено сообщение о сбое");
const QString RECOVERY_SENT = QStringLiteral("📣 В Telegram отправлено сообщение «снова работает»");
const QString WORKS_AGAIN = QStringLiteral("✅ Kargolan снова работает");
const QString LOADS = QStringLiteral("📦 Новые грузы:");

// Every browser test holds the chromedriver lock, so any ChromeDriver running is ours.
int chromedrivers() {
    return test::count_named(QStringLiteral("chromedriver"));
}

int count_starting(const QStringList& lines, const QString& start) {
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(start) ? 1 : 0;
    return n;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sends_first_five_and_stop_in_pause_closes_browser();
    void start_twice_launches_one_browser();
    void empty_telegram_fields_send_nothing();
    void pause_is_interval_steps_on_the_link_read_at_start();
    void stop_during_setup_runs_no_poll();
    void unreachable_home_page_ends_setup_and_closes_browser_data();
    void unreachable_home_page_ends_setup_and_closes_browser();
    void poll_line_says_where_the_page_went_data();
    void poll_line_says_where_the_page_went();
    void lost_browser_fails_each_poll_at_a_walk_until_stop_data();
    void lost_browser_fails_each_poll_at_a_walk_until_stop();
    void outage_is_told_once_and_so_is_its_end_data();
    void outage_is_told_once_and_so_is_its_end();
    void outage_that_comes_to_need_a_restart_is_told_again();

private:
    void fill(const QString& interval, bool telegram = true);
    // Clicks OK in the login box whenever it shows; before_ok runs first.
    void auto_login(std::function<void()> before_ok = {});
    QStringList chat() const; // the texts the Bot API got, in order

    QTemporaryDir workdir;
    test::HttpFake exchange;
    std::unique_ptr<test::PortGate> gate; // the exchange on a port that can go away
    // What the listing serves once the exchange's session has run out.
    enum class Expired { No, ToLoginPage, LoginInPlace };
    std::atomic<Expired> listing_expired = Expired::No;
    test::HttpFake bot{[](const test::HttpRequest&) {
        return test::bot_ok();
    }};
    polling::WorkerSettings settings;
    QTimer login_watch;
    std::function<void()> before_ok;
    int logins = 0;
};

void TestEndToEnd::initTestCase() {
    KARGOLAN_REQUIRE_NOTHING_MISSING(test::browser_missing());
    QDir::setCurrent(workdir.path());
    browser::fix_profile_dir();
    // "/expired" stands for a listing whose session ran out: it sends the browser to log in.
    // The listing itself does so, or shows the login page in its place, as listing_expired
    // says. "/moved" is sent on to the exchange's other host, as on every poll.
    exchange.set_handler([this, pages = test::serve_pages({{"/", "<html><body>ATI</body></html>"},
                                                           {"/loads", test::listing_page(7)},
                                                           {"/elsewhere", test::listing_page(2)},
                                                           {"/empty", test::listing_page(0)},
                                                           {"/login", test::login_page()}})](
                             const test::HttpRequest& request) {
        const bool listing = request.target == "/loads";
        if (request.target == "/expired" || (listing && listing_expired == Expired::ToLoginPage))
            return test::HttpResponse{.status = 302, .headers = {{"Location", "/login"}}};
        if (listing && listing_expired == Expired::LoginInPlace)
            return test::HttpResponse{.body = test::login_page()};
        if (request.target == "/moved")
            return test::HttpResponse{
                .status = 301,
                .headers = {{"Location", "http://localhost:" + QByteArray::number(exchange.port()) +
                                             "/loads"}}};
        return pages(request);
    });
    gate = std::make_unique<test::PortGate>(exchange.port());
    settings.exchange_home = exchange.url(QStringLiteral("/")).toString();
    settings.telegram.base = bot.url().toString();
    settings.card_wait = std::chrono::milliseconds(300);

    connect(&login_watch, &QTimer::timeout, this, [this] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box && box->isVisible() && box->windowTitle() == QStringLiteral("Авторизация")) {
                ++logins;
                if (before_ok)
                    before_ok();
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    login_watch.start(50);
}

void TestEndToEnd::init() {
    ui::build_window().app->show();
    polling::connect_buttons(ui::main_window(), settings);
    exchange.clear();
    bot.clear();
    before_ok = {};
    logins = 0;
    gate->open();
    listing_expired = Expired::No;
}

QStringList TestEndToEnd::chat() const {
    QStringList texts;
    for (const test::HttpRequest& r : bot.requests())
        texts.append(test::sent_text(r));
    return texts;
}

void TestEndToEnd::cleanup() {
    if (polling::worker_state() != WorkerState::Idle)
        polling::stop_parser();
    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, BROWSER_TIMEOUT);
    QTRY_COMPARE_WITH_TIMEOUT(chromedrivers(), 0, 10000);
    QCoreApplication::processEvents(); // the worker's last lines land in this window, not the next
    ui::destroy_window();
}

void TestEndToEnd::fill(const QString& interval, bool telegram) {
    ui::MainWindow& w = ui::main_window();
    w.url_entry->setText(QStringLiteral("  ") + exchange.url(QStringLiteral("/loads")).toString() +
                         QStringLiteral(" "));
    w.interval_entry->setText(interval);
    w.tg_token_entry->setText(telegram ? QString::fromLatin1(test::FAKE_TOKEN) : QString());
    w.tg_chat_entry->setText(telegram ? QStringLiteral("42") : QStringLiteral("  "));
}

void TestEndToEnd::sends_first_five_and_stop_in_pause_closes_browser() {
    fill(QStringLiteral("60"));
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);
    QCOMPARE(polling::worker_state(), WorkerState::Polling);
    QCOMPARE(chromedrivers(), 1);

    const QList<test::HttpRequest> sent = bot.requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].target, QByteArray("/bot") + test::FAKE_TOKEN + "/sendMessage");
    QStringList entries;
    for (int n = 1; n <= 5; ++n)
        entries.append(test::card_entry(exchange.url(), n));
    QCOMPARE(test::sent_text(sent[0]),
             QStringLiteral("📦 Новые грузы:\n\n") + entries.join(QStringLiteral("\n\n")));
    QVERIFY(exchange.requests().first().target == "/"); // the login page came first

    // Now in the 60 s pause: Stop ends it within about a second.
    QElapsedTimer clock;
    clock.start();
    ui::main_window().stop_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(STOPPED), 5000);
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(chromedrivers(), 0, 1500);
    QCOMPARE(log_messages(),
             (QStringList{QStringLiteral("🚀 Запуск..."), POLL, SENT, STOPPING, STOPPED}));
    QTRY_COMPARE(polling::worker_state(), WorkerState::Idle);
}

void TestEndToEnd::start_twice_launches_one_browser() {
    fill(QStringLiteral("60"));
    int drivers_at_login = -1;
    before_ok = [&] {
        drivers_at_login = chromedrivers();
    };
    ui::main_window().start_button->click();
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);
    ui::main_window().start_button->click(); // also ignored while polling
    QCOMPARE(drivers_at_login, 1);
    QCOMPARE(logins, 1);
    QCOMPARE(log_messages().count(QStringLiteral("🚀 Запуск...")), 1);
    QCOMPARE(chromedrivers(), 1);
}

void TestEndToEnd::empty_telegram_fields_send_nothing() {
    fill(QStringLiteral("60"), false);
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        log_messages().contains(QStringLiteral("\u26A0\uFE0F Telegram не заполнен")),
        BROWSER_TIMEOUT);
    QCOMPARE(log_messages().mid(1),
             (QStringList{POLL, QStringLiteral("\u26A0\uFE0F Telegram не заполнен")}));
    QTest::qWait(300);
    QVERIFY(!log_messages().contains(SENT));
    QCOMPARE(bot.requests().size(), 0);
}

// With steps as long as these, a pause one step too long or too short, and a Stop that lets
// the step under way run out, all show. The link is the one in the field at Start.
void TestEndToEnd::pause_is_interval_steps_on_the_link_read_at_start() {
    fill(QStringLiteral("2"));
    polling::WorkerSettings slow = settings;
    slow.pause_step = std::chrono::seconds(6);
    polling::start_parser(slow);
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);
    QElapsedTimer clock;
    clock.start();
    ui::main_window().url_entry->setText(exchange.url(QStringLiteral("/elsewhere")).toString());
    QTRY_COMPARE_WITH_TIMEOUT(log_messages().count(POLL), 2, 25000);
    const qint64 paused = clock.elapsed();
    QVERIFY2(paused > 11500 && paused < 14500, qPrintable(QString::number(paused)));
    QTRY_COMPARE_WITH_TIMEOUT(log_messages().count(SENT), 2, BROWSER_TIMEOUT);

    clock.restart(); // the next pause has just begun
    polling::stop_parser();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(STOPPED), 15000);
    // The line comes once the browser has closed, which a busy machine takes seconds to do;
    // a step run out would take 6.
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    QStringList polled;
    for (const test::HttpRequest& r : exchange.requests())
        if (r.target == "/loads" || r.target == "/elsewhere")
            polled.append(QString::fromLatin1(r.target));
    QCOMPARE(polled, (QStringList{QStringLiteral("/loads"), QStringLiteral("/loads")}));
}

void TestEndToEnd::stop_during_setup_runs_no_poll() {
    fill(QStringLiteral("0"));
    before_ok = [] {
        polling::stop_parser();
    };
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(STOPPED), BROWSER_TIMEOUT);
    QCOMPARE(log_messages(), (QStringList{QStringLiteral("🚀 Запуск..."), STOPPING, STOPPED}));
    QTRY_COMPARE_WITH_TIMEOUT(chromedrivers(), 0, 3000);
    for (const test::HttpRequest& r : exchange.requests())
        QVERIFY2(r.target != "/loads", "a poll ran after Stop");
    QCOMPARE(bot.requests().size(), 0);
}

void TestEndToEnd::unreachable_home_page_ends_setup_and_closes_browser_data() {
    QTest::addColumn<bool>("refused");        // else a port that Chrome blocks
    QTest::addColumn<QStringList>("reasons"); // the failure line names one of them
    const QString error_page = QStringLiteral("браузер показал свою страницу ошибки");
    // The driver reports the refusal, or (now and then) lets Chrome's error page "load".
    QTest::newRow("connection refused")
        << true << QStringList{QStringLiteral("ERR_CONNECTION_REFUSED"), error_page};
    // The driver answers as for any page, but the document is Chrome's own error page.
    QTest::newRow("Chrome's error page") << false << QStringList{error_page};
}

void TestEndToEnd::unreachable_home_page_ends_setup_and_closes_browser() {
    QFETCH(bool, refused);
    QFETCH(QStringList, reasons);
    fill(QStringLiteral("0"));
    polling::WorkerSettings unreachable = settings;
    unreachable.exchange_home = QStringLiteral("http://127.0.0.1:10080/"); // Chrome blocks it
    QTcpServer probe;
    if (refused) {
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        unreachable.exchange_home = QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort());
        probe.close(); // nobody listens there now: the connection is refused
    }
    polling::start_parser(unreachable);

    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, BROWSER_TIMEOUT);
    const QStringList log = log_messages();
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0], QStringLiteral("🚀 Запуск..."));
    const auto names_a_reason = [&] {
        for (const QString& reason : reasons)
            if (log[1].contains(reason))
                return true;
        return false;
    };
    QVERIFY2(log[1].startsWith(QStringLiteral("❌ Ошибка: ")) && names_a_reason(),
             qPrintable(log[1]));
    QCOMPARE(logins, 0);
    // The browser it had launched is gone with its driver, so the profile is free again.
    QTRY_COMPARE_WITH_TIMEOUT(chromedrivers(), 0, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(test::browsers_on(browser::PROFILE_DIR).size(), 0, 5000);

    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);
}

void TestEndToEnd::poll_line_says_where_the_page_went_data() {
    QTest::addColumn<QString>("link"); // a path on the exchange, or a whole address
    QTest::addColumn<QString>("line"); // the poll's third line; a final "*" makes it a prefix
    QTest::addColumn<QString>("sent"); // the path of the cards that went to the chat, if any
    QTest::newRow("empty listing")
        << QStringLiteral("/empty") << QStringLiteral("\u2139\uFE0F Ничего нет") << QString();
    QTest::newRow("sent to the login page")
        << QStringLiteral("/expired")
        << QStringLiteral("\u2139\uFE0F Ничего нет (страница перешла на %1: возможно, нужно войти "
                          "заново)")
        << QString();
    // Chrome refuses this port and shows its own error page in place of the listing.
    QTest::newRow("browser's error page")
        << QStringLiteral("http://127.0.0.1:10080/loads")
        << QStringLiteral("❌ Ошибка: Страница http://127.0.0.1:10080/loads не открылась*")
        << QString();
    // As the exchange may send www to its bare host on every poll: the cards are loads.
    QTest::newRow("sent on to another host of the exchange")
        << QStringLiteral("/moved") << SENT << QStringLiteral("/loads");
}

void TestEndToEnd::poll_line_says_where_the_page_went() {
    QFETCH(QString, link);
    QFETCH(QString, line);
    QFETCH(QString, sent);
    fill(QStringLiteral("60"));
    ui::main_window().url_entry->setText(link.startsWith(u'/') ? exchange.url(link).toString()
                                                               : link);
    if (line.contains(u"%1"))
        line = line.arg(exchange.url(QStringLiteral("/login")).toString());
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().size() >= 3, BROWSER_TIMEOUT);
    const QStringList log = log_messages();
    QCOMPARE(log.mid(0, 2), (QStringList{QStringLiteral("🚀 Запуск..."), POLL}));
    if (line.endsWith(u'*'))
        QVERIFY2(log[2].startsWith(line.chopped(1)), qPrintable(log[2]));
    else
        QCOMPARE(log[2], line);
    if (sent.isEmpty()) {
        QCOMPARE(bot.requests().size(), 0);
        return;
    }
    QCOMPARE(chat().size(), 1);
    QUrl other = exchange.url(sent);
    other.setHost(QStringLiteral("localhost"));
    QVERIFY2(chat()[0].startsWith(LOADS) && chat()[0].contains(test::card_entry(other, 1)),
             qPrintable(chat()[0]));
}

void TestEndToEnd::lost_browser_fails_each_poll_at_a_walk_until_stop_data() {
    QTest::addColumn<bool>("driver_too");
    QTest::addColumn<int>("interval");
    // What the user's click on the browser's close button amounts to: the browser is gone
    // and ChromeDriver stays.
    QTest::newRow("browser closed") << false << 0;
    QTest::newRow("ChromeDriver gone as well") << true << 0;
    // A failed poll is followed by the whole pause, as a good one is.
    QTest::newRow("browser closed, with a pause") << false << 2;
}

void TestEndToEnd::lost_browser_fails_each_poll_at_a_walk_until_stop() {
    QFETCH(bool, driver_too);
    QFETCH(int, interval);
    fill(QString::number(interval));
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);

    const QList<test::ProcessInfo> browsers = test::browsers_on(browser::PROFILE_DIR);
    QVERIFY(!browsers.isEmpty());
    for (const test::ProcessInfo& p : browsers)
        ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    if (driver_too)
        for (const test::ProcessInfo& p : test::processes())
            if (p.name.contains(QStringLiteral("chromedriver"), Qt::CaseInsensitive))
                ::kill(static_cast<pid_t>(p.pid), SIGKILL);

    const auto failures = [] {
        int n = 0;
        for (const QString& m : log_messages())
            n += m.startsWith(QStringLiteral("❌ Ошибка: ")) && m.size() > 10 ? 1 : 0;
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(failures() >= 1, BROWSER_TIMEOUT);
    if (interval == 0) {
        // With no pause, a poll that fails at once must still take its second, not spin.
        const qsizetype polls_before = log_messages().count(POLL);
        QTest::qWait(3000);
        const qsizetype polls = log_messages().count(POLL) - polls_before;
        QVERIFY2(polls <= 5, qPrintable(QString::number(polls)));
        QTRY_VERIFY_WITH_TIMEOUT(failures() >= 3, BROWSER_TIMEOUT); // and it keeps trying
    } else {
        // The next failures, timed as they show: each at least the pause after the one before.
        QElapsedTimer clock;
        clock.start();
        QList<qint64> seen;
        for (int n = failures() + 1; seen.size() < 2 && clock.elapsed() < BROWSER_TIMEOUT;) {
            QTest::qWait(5);
            if (failures() >= n) {
                seen.append(clock.elapsed());
                ++n;
            }
        }
        QCOMPARE(seen.size(), 2);
        QVERIFY2(seen[1] - seen[0] >= interval * 1000 - 50,
                 qPrintable(QString::number(seen[1] - seen[0])));
    }
    // The chat is told, once, what the user must do.
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(ALERT_SENT), 10000);
    ui::main_window().stop_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(STOPPED), BROWSER_TIMEOUT);
    QTRY_COMPARE(polling::worker_state(), WorkerState::Idle);
    // Every poll after the close failed; none claimed success.
    const QStringList after = log_messages().mid(log_messages().indexOf(SENT) + 1);
    QCOMPARE(after.count(SENT), 0);
    QCOMPARE(after.count(ALERT_SENT), 1);
    const QStringList told = chat().mid(1);
    QCOMPARE(told.size(), 1);
    QVERIFY2(told[0].contains(QStringLiteral(
                 "Нажмите в окне Kargolan на компьютере «⏹ Стоп», "
                 "затем «▶ Запустить»")),
             qPrintable(told[0]));

    // And the next Start works with a fresh browser; the chat hears so before the loads.
    const qsizetype sent_before = bot.requests().size();
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(bot.requests().size() > sent_before, BROWSER_TIMEOUT);
    QTRY_COMPARE_WITH_TIMEOUT(log_messages().count(SENT), 2, 10000);
    const QStringList again = chat().mid(sent_before, 2);
    QCOMPARE(again.size(), 2);
    QVERIFY2(again[0].startsWith(WORKS_AGAIN), qPrintable(again[0]));
    QVERIFY2(again[1].startsWith(LOADS), qPrintable(again[1]));
}

void TestEndToEnd::outage_is_told_once_and_so_is_its_end_data() {
    QTest::addColumn<int>("expired");   // how the login is lost; else the listing's server goes
    QTest::addColumn<QString>("line");  // how each poll of the outage begins its last line
    QTest::addColumn<QString>("asks");  // what the one message to the chat says
    QTest::addColumn<QString>("names"); // the path of the page it names, if any
    const QString login = QStringLiteral("вход в ATI слетел. Войдите в ATI заново в окне Chrome");
    const QString nothing = QStringLiteral("\u2139\uFE0F Ничего нет (страница перешла на ");
    QTest::newRow("listing refuses")
        << int(Expired::No) << QStringLiteral("❌ Ошибка: ")
        << QStringLiteral("Kargolan не может проверять грузы: ") << QString();
    // The login page's sections hold links, as cards do: none of them is a load.
    QTest::newRow("login lost: sent to a login page in sections")
        << int(Expired::ToLoginPage) << nothing << login << QStringLiteral("/login");
    QTest::newRow("login lost: a login page in sections at the link itself")
        << int(Expired::LoginInPlace) << nothing << login << QStringLiteral("/loads");
}

void TestEndToEnd::outage_is_told_once_and_so_is_its_end() {
    QFETCH(int, expired);
    QFETCH(QString, line);
    QFETCH(QString, asks);
    QFETCH(QString, names);
    const bool refuse = expired == int(Expired::No);
    fill(QStringLiteral("0"));
    ui::main_window().url_entry->setText(gate->url(QStringLiteral("/loads")).toString());
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);

    if (refuse)
        gate->shut();
    else
        listing_expired = Expired(expired);
    // Well past the threshold, and still a single message.
    QTRY_VERIFY_WITH_TIMEOUT(
        count_starting(log_messages(), line) >= polling::health::OUTAGE_POLLS + 2, BROWSER_TIMEOUT);
    QStringList told;
    for (const QString& text : chat())
        if (!text.startsWith(LOADS))
            told.append(text);
    QCOMPARE(told.size(), 1);
    QVERIFY2(told[0].startsWith(QStringLiteral("\u26A0\uFE0F ")) && told[0].contains(asks),
             qPrintable(told[0]));
    if (!names.isEmpty())
        QVERIFY2(told[0].contains(gate->url(names).toString()), qPrintable(told[0]));
    QCOMPARE(log_messages().count(ALERT_SENT), 1);
    for (const QString& text : chat())
        QVERIFY2(!text.contains(QStringLiteral("Вход в ATI.SU")), qPrintable(text));

    // It returns: one message that it works again, then the loads as ever.
    const qsizetype before = chat().size();
    if (refuse)
        gate->open();
    else
        listing_expired = Expired::No;
    QTRY_VERIFY_WITH_TIMEOUT(chat().size() >= before + 2, BROWSER_TIMEOUT);
    const QStringList again = chat().mid(before, 2);
    QCOMPARE(again.size(), 2);
    QVERIFY2(again[0].startsWith(WORKS_AGAIN), qPrintable(again[0]));
    QCOMPARE(again[1], chat().first());
    // In the log: the poll, the line of the message, the loads' line (the worker's lines land
    // a little after the Bot API has the messages).
    const auto around_told_end = [] {
        const QStringList log = log_messages();
        const qsizetype at = log.indexOf(RECOVERY_SENT);
        return at > 0 ? log.mid(at - 1, 3) : QStringList();
    };
    QTRY_COMPARE_WITH_TIMEOUT(around_told_end(), (QStringList{POLL, RECOVERY_SENT, SENT}), 5000);
    QCOMPARE(log_messages().count(RECOVERY_SENT), 1);
}

// The listing refuses, and the chat hears that the checks go on; then the browser dies, and it
// hears, once, that only Stop and Start bring polling back.
void TestEndToEnd::outage_that_comes_to_need_a_restart_is_told_again() {
    fill(QStringLiteral("0"));
    ui::main_window().url_entry->setText(gate->url(QStringLiteral("/loads")).toString());
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(SENT), BROWSER_TIMEOUT);
    gate->shut();
    QTRY_COMPARE_WITH_TIMEOUT(log_messages().count(ALERT_SENT), 1, BROWSER_TIMEOUT);
    for (const test::ProcessInfo& p : test::browsers_on(browser::PROFILE_DIR))
        ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(log_messages().count(ALERT_SENT), 2, BROWSER_TIMEOUT);
    const qsizetype polls = log_messages().count(POLL);
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().count(POLL) >= polls + 2, BROWSER_TIMEOUT);
    QCOMPARE(log_messages().count(ALERT_SENT), 2); // and no more

    QStringList told;
    for (const QString& text : chat())
        if (!text.startsWith(LOADS))
            told.append(text);
    QCOMPARE(told.size(), 2);
    QVERIFY2(told[0].endsWith(QStringLiteral("Проверки продолжаются.")), qPrintable(told[0]));
    QVERIFY2(
        told[1].contains(QStringLiteral("«⏹ Стоп», затем «▶ Запустить»")),
        qPrintable(told[1]));

    // Done as asked, with the listing back: it works again.
    ui::main_window().stop_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(STOPPED), BROWSER_TIMEOUT);
    QTRY_COMPARE(polling::worker_state(), WorkerState::Idle);
    gate->open();
    const qsizetype before = chat().size();
    ui::main_window().start_button->click();
    QTRY_VERIFY_WITH_TIMEOUT(chat().size() >= before + 2, BROWSER_TIMEOUT);
    QVERIFY2(chat()[before].startsWith(WORKS_AGAIN), qPrintable(chat()[before]));
}

KARGOLAN_TEST_MAIN(QApplication, TestEndToEnd)
#include "tst_end_to_end.moc"
