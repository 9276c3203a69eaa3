// Start, Stop and the worker's checks of the user's input: everything that happens before
// a browser is launched.
#include "polling/worker.h"
#include "process_probe.h"
#include "ui/main_window.h"
#include "ui/window_access.h"
#include "window_probe.h"

#include "http_fake.h"
#include "platform/platform.h"
#include "test_main.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace kargolan;
using polling::WorkerState;
using test::log_messages;
using test::open_box;

// How long a test waits for a worker whose message box is open. Under wine every box's hide
// alone takes about two seconds, so QTRY's five seconds leave little to spare on a loaded machine.
constexpr int BOX_WAIT_MS = 30000;

class TestControls : public QObject {
    Q_OBJECT
private slots:
    void init() {
        ui::build_window().app->show();
        polling::connect_buttons(ui::main_window(), settings());
    }
    void cleanup() {
        // A test that failed early may leave its worker waiting on a box that nobody closes.
        QTimer accept;
        test::keep_accepting_boxes(accept);
        QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, BOX_WAIT_MS);
        QCoreApplication::processEvents(); // the worker's last lines land in this window, not the
                                           // next
        ui::destroy_window();
    }

    void parse_interval_data();
    void parse_interval();
    void compose_message_data();
    void compose_message();

    void bad_input_shows_box_and_launches_nothing_data();
    void bad_input_shows_box_and_launches_nothing();
    void setup_failure_is_logged_and_ends_worker_data();
    void setup_failure_is_logged_and_ends_worker();
    void start_twice_makes_one_worker();
    void stop_without_worker_only_logs();
    void stays_awake_while_polling_until_stop();
    void pasted_link_is_opened_as_its_address();
    void poll_waits_six_seconds_for_the_cards_by_default();

private:
    // One poll through the fake driver, which finds no cards, on the link in the field; the
    // login box is dismissed as it opens. Returns once the poll's last line is in.
    void poll_once_with_fake_driver(polling::WorkerSettings polling) {
        ui::main_window().interval_entry->setText(QStringLiteral("60"));
        polling.launch.driver_path = QStringLiteral(FAKE_DRIVER_PATH);
        QTimer login;
        test::keep_accepting_boxes(login);
        polling::start_parser(polling);
        QTRY_VERIFY_WITH_TIMEOUT(log_messages().contains(NOTHING), 30000);
        polling::stop_parser();
        QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, 15000);
    }

    // Compared with whole log entries, so the invisible variation selector after the sign is part
    // of the match.
    const QString NOTHING = QStringLiteral("\u2139\uFE0F Ничего нет");
    // No browser should ever be reached here: the home page is a fake that counts visits.
    test::HttpFake exchange{test::serve_pages({{"/", "<html>home</html>"}})};
    // Replaces the home page and nothing else: every other value stays the product's default,
    // which the six-second test relies on.
    polling::WorkerSettings settings() const {
        polling::WorkerSettings s;
        s.exchange_home = exchange.url(QStringLiteral("/")).toString();
        return s;
    }
};

void TestControls::parse_interval_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("seconds");
    // For the invalid rows the seconds column is a filler that parse_interval() does not compare.
    QTest::newRow("default") << QStringLiteral("300") << true << 300;
    QTest::newRow("blanks and plus sign") << QStringLiteral(" +5 ") << true << 5;
    QTest::newRow("tab around") << QStringLiteral("\t7\t") << true << 7;
    QTest::newRow("zero") << QStringLiteral("0") << true << 0;
    // Zero and negative numbers count as valid here: the parser is expected to refuse only text
    // that is not a whole number within int.
    QTest::newRow("negative") << QStringLiteral("-3") << true << -3;
    QTest::newRow("largest int") << QStringLiteral("2147483647") << true << 2147483647;
    // The LL suffix gives the literal a type wide enough before the minus is applied; the cast
    // brings it back to the column's int.
    QTest::newRow("smallest int") << QStringLiteral("-2147483648") << true << int(-2147483648LL);
    QTest::newRow("unit after number") << QStringLiteral("5s") << false << 0;
    QTest::newRow("decimal fraction") << QStringLiteral("1.5") << false << 0;
    QTest::newRow("empty") << QString() << false << 0;
    QTest::newRow("blanks only") << QStringLiteral("   ") << false << 0;
    QTest::newRow("sign only") << QStringLiteral("+") << false << 0;
    // Blanks are accepted around the number but not within it.
    QTest::newRow("blank inside") << QStringLiteral("1 0") << false << 0;
    QTest::newRow("blank after sign") << QStringLiteral("- 1") << false << 0;
    // One above the largest int: it must be refused, not wrapped round to a negative number.
    QTest::newRow("too large for int") << QStringLiteral("2147483648") << false << 0;
    QTest::newRow("far too large") << QStringLiteral("99999999999999999999999") << false << 0;
    QTest::newRow("hexadecimal") << QStringLiteral("0x10") << false << 0;
}

void TestControls::parse_interval() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, seconds);
    const std::optional<int> got = polling::parse_interval(text);
    QCOMPARE(got.has_value(), valid);
    // An empty optional must not be dereferenced. The comparison above has already returned if got
    // and valid disagree.
    if (valid)
        QCOMPARE(*got, seconds);
}

void TestControls::compose_message_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one entry") << 1 << QStringLiteral("📦 Новые грузы:\n\nгруз 1\nhttp://l/1");
    // Entries six and seven are dropped without a trace in the text. An empty line separates the
    // entries and nothing follows the last one.
    QTest::newRow("seven entries give the first five")
        << 7
        << QStringLiteral(
               "📦 Новые грузы:\n\nгруз 1\nhttp://l/1\n\nгруз 2\nhttp://l/2\n\nгруз 3\nhttp://l/3"
               "\n\nгруз 4\nhttp://l/4\n\nгруз 5\nhttp://l/5");
}

void TestControls::compose_message() {
    QFETCH(int, entries);
    QFETCH(QString, expected);
    QStringList list;
    for (int i = 1; i <= entries; ++i)
        list.append(QStringLiteral("груз %1\nhttp://l/%1").arg(i));
    QCOMPARE(polling::compose_message(list), expected);
}

void TestControls::bad_input_shows_box_and_launches_nothing_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("interval");
    QTest::addColumn<QString>("message");
    const QString no_link = QStringLiteral("Введите ссылку ATI");
    const QString bad_link =
        QStringLiteral("Ссылка ATI должна быть полным адресом страницы, начинающимся с https://");
    const QString no_address = QStringLiteral("В поле «ATI ссылка» нет адреса страницы. Вставьте "
                                              "ссылку из адресной строки браузера: она начинается "
                                              "с https://");
    const QString two_links = QStringLiteral(
        "В поле «ATI ссылка» больше одной ссылки. Оставьте одну: адрес страницы поиска грузов");
    const QString bad_interval = QStringLiteral("Интервал должен быть целым числом секунд");
    const QString link = QStringLiteral("http://127.0.0.1:9/loads");
    QTest::newRow("empty link") << QString() << QStringLiteral("300") << no_link;
    QTest::newRow("link of blanks") << QStringLiteral("  \t ") << QStringLiteral("300") << no_link;
    QTest::newRow("javascript link")
        << QStringLiteral("javascript:alert(1)") << QStringLiteral("300") << bad_link;
    QTest::newRow("words, not an address")
        << QStringLiteral("грузы Москва Казань") << QStringLiteral("300") << no_address;
    QTest::newRow("two links") << QStringLiteral("https://loads.ati.su/a\nhttps://loads.ati.su/b")
                               << QStringLiteral("300") << two_links;
    QTest::newRow("interval with unit") << link << QStringLiteral("5s") << bad_interval;
    QTest::newRow("fractional interval") << link << QStringLiteral("1.5") << bad_interval;
    QTest::newRow("empty interval") << link << QString() << bad_interval;
    QTest::newRow("interval too large") << link << QStringLiteral("3000000000") << bad_interval;
}

void TestControls::bad_input_shows_box_and_launches_nothing() {
    QFETCH(QString, link);
    QFETCH(QString, interval);
    QFETCH(QString, message);
    ui::main_window().url_entry->setText(link);
    ui::main_window().interval_entry->setText(interval);

    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    WorkerState state_in_box = WorkerState::Idle;
    // The box runs a loop of its own on this thread: read it from a timer inside that loop.
    QTimer watch;
    test::watch_boxes(watch, [&](QMessageBox& box) {
        title = box.windowTitle();
        text = box.text();
        icon = box.icon();
        state_in_box = polling::worker_state();
        box.button(QMessageBox::Ok)->click();
    });
    ui::main_window().start_button->click();

    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, BOX_WAIT_MS);
    QCOMPARE(title, QStringLiteral("Ошибка"));
    QCOMPARE(text, message);
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(state_in_box, WorkerState::Starting);
    QCOMPARE(log_messages(), QStringList{QStringLiteral("🚀 Запуск...")});
    QCOMPARE(test::count_named(QStringLiteral("chromedriver")), 0);
    QCOMPARE(exchange.requests().size(), 0);
}

void TestControls::setup_failure_is_logged_and_ends_worker_data() {
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("chrome");
    QTest::addColumn<QString>("says");
    // An absolute path to a file that should not exist serves both as a driver that cannot start
    // and as a Chrome that cannot be found.
    const QString missing = QDir::current().absoluteFilePath(QStringLiteral("no-such-program"));
    // The stand-in prints a line and exits: a ChromeDriver that dies as it starts.
    const QString stand_in = QStringLiteral(STAND_IN_PATH);
    QTest::newRow("driver cannot be started")
        << missing << QString() << QStringLiteral("Не удалось запустить ChromeDriver");
    QTest::newRow("driver exits at once")
        << stand_in << QString() << QStringLiteral("ChromeDriver завершился сразу после запуска");
    // With no driver path given, the set-up is expected to fail when it asks Chrome for its
    // version.
    QTest::newRow("Chrome not found")
        << QString() << missing << QStringLiteral("Не удалось узнать версию Chrome");
}

// A GUI program has no console: what ends the set-up must show in the pane.
void TestControls::setup_failure_is_logged_and_ends_worker() {
    QFETCH(QString, driver);
    QFETCH(QString, chrome);
    QFETCH(QString, says);
    ui::main_window().url_entry->setText(QStringLiteral("http://127.0.0.1:9/loads"));
    polling::WorkerSettings failing = settings();
    failing.launch.driver_path = driver;
    failing.launch.provision.chrome_path = chrome;
    failing.launch.provision.program_dir = QDir::currentPath();
    // Keeps the outcome from depending on what happens to be installed on the PATH of the test
    // machine.
    failing.launch.provision.search_path = false;
    failing.launch.ready_within = std::chrono::seconds(5);
    polling::start_parser(failing);

    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, 30000);
    // The worker may be Idle before the UI thread has shown its queued last line.
    QTRY_COMPARE_WITH_TIMEOUT(log_messages().size(), 2, 5000);
    const QStringList log = log_messages();
    QCOMPARE(log[0], QStringLiteral("🚀 Запуск..."));
    // Only the beginning is compared, as details may follow the reason.
    QVERIFY2(log[1].startsWith(QStringLiteral("❌ Ошибка: ") + says), qPrintable(log[1]));
    // Unlike bad input, a failed set-up opens no box.
    QVERIFY(!open_box());
    QCOMPARE(exchange.requests().size(), 0);
}

void TestControls::start_twice_makes_one_worker() {
    int boxes = 0;
    QTimer watch;
    const auto count_and_accept = [&](QMessageBox& box) {
        ++boxes;
        box.button(QMessageBox::Ok)->click();
    };
    ui::main_window().start_button->click();
    ui::main_window().start_button->click(); // ignored: a worker is starting
    QCOMPARE(polling::worker_state(), WorkerState::Starting);
    test::watch_boxes(watch, count_and_accept);
    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, BOX_WAIT_MS);
    QTest::qWait(100);
    QCOMPARE(boxes, 1);
    QCOMPARE(log_messages(), QStringList{QStringLiteral("🚀 Запуск...")});

    // Once the worker has ended, Start is accepted again.
    ui::main_window().start_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, BOX_WAIT_MS);
    QCOMPARE(boxes, 2);
    QCOMPARE(log_messages().count(QStringLiteral("🚀 Запуск...")), 2);
}

// Stop is not ignored when idle: each click writes its line, and the state does not change.
void TestControls::stop_without_worker_only_logs() {
    ui::main_window().stop_button->click();
    ui::main_window().stop_button->click();
    QCOMPARE(polling::worker_state(), WorkerState::Idle);
    QCOMPARE(log_messages(),
             (QStringList{QStringLiteral("⛔ Остановка..."), QStringLiteral("⛔ Остановка...")}));
}

// An idle PC may sleep through network traffic: the worker asks it to stay awake while it
// polls and lets go when it ends. The driver is a fake that finds no cards.
void TestControls::stays_awake_while_polling_until_stop() {
    ui::main_window().url_entry->setText(exchange.url(QStringLiteral("/loads")).toString());
    ui::main_window().interval_entry->setText(QStringLiteral("1"));
    polling::WorkerSettings polling = settings();
    polling.launch.driver_path = QStringLiteral(FAKE_DRIVER_PATH);
    polling.card_wait = std::chrono::milliseconds(10);
    polling.pause_step = std::chrono::milliseconds(20);
    int awake_at_login = -1;
    QTimer login;
    test::watch_boxes(login, [&](QMessageBox& box) {
        awake_at_login = platform::awake_holders();
        box.button(QMessageBox::Ok)->click();
    });
    polling::start_parser(polling);
    const QString nothing = QStringLiteral("\u2139\uFE0F Ничего нет");
    QTRY_VERIFY_WITH_TIMEOUT(log_messages().count(nothing) >= 2, 30000);
    QCOMPARE(awake_at_login, 0); // not yet while the box is open: the user may never log in
    QCOMPARE(polling::worker_state(), WorkerState::Polling);
    QCOMPARE(platform::awake_holders(), 1);
    polling::stop_parser();
    QTRY_COMPARE_WITH_TIMEOUT(polling::worker_state(), WorkerState::Idle, 15000);
    QCOMPARE(platform::awake_holders(), 0);
}

// A link pasted from a chat, after a label, in quotes and as some address bars show it, without
// its scheme, is polled as the address alone, as https.
void TestControls::pasted_link_is_opened_as_its_address() {
    const QString record = QFileInfo(QStringLiteral(FAKE_DRIVER_PATH))
                               .dir()
                               .filePath(QStringLiteral("navigations.txt"));
    QFile::remove(record);
    ui::main_window().url_entry->setText(QStringLiteral(" Ссылка: «loads.ati.su/?filter=1». "));
    polling::WorkerSettings quick = settings();
    quick.card_wait = std::chrono::milliseconds(10);
    poll_once_with_fake_driver(quick);
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList opened;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            opened << QJsonDocument::fromJson(line).object().value(u"url").toString();
    QCOMPARE(opened, (QStringList{settings().exchange_home,
                                  QStringLiteral("https://loads.ati.su/?filter=1")}));
}

// Every other test shortens the wait for the listing's scripts: here it is the product's own,
// seen as the time from the poll's first line (logged before the navigation) to its last.
void TestControls::poll_waits_six_seconds_for_the_cards_by_default() {
    ui::main_window().url_entry->setText(exchange.url(QStringLiteral("/loads")).toString());
    const QString poll = QStringLiteral("🔁 Проверка грузов...");
    // A value of -1 means not seen yet, so each time is taken at the first sight of its line only.
    QElapsedTimer clock;
    qint64 polled = -1, done = -1;
    QTimer watch;
    // The timer fires while the helper's waits run the event loop, which is how the lines are
    // timed from outside it.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QStringList log = log_messages();
        if (polled < 0 && log.contains(poll))
            polled = clock.elapsed();
        if (done < 0 && log.contains(NOTHING))
            done = clock.elapsed();
    });
    // The clock has to run before the first tick reads it.
    clock.start();
    watch.start(5);
    poll_once_with_fake_driver(settings());
    // Needed before the subtraction: with polled still -1 and done at 6000, the difference of 6001
    // would pass.
    QVERIFY(polled >= 0 && done >= 0);
    // Both times can be late by a tick or more, hence the 50 ms allowed below six seconds. Lines
    // seen at 1200 and 7215 give 6015, which passes; a wait of five or seven seconds does not.
    QVERIFY2(done - polled >= 5950 && done - polled < 6900,
             qPrintable(QString::number(done - polled)));
}

KARGOLAN_TEST_MAIN(QApplication, TestControls)
#include "tst_controls.moc"
