// parse_ati against the real Chromium and ChromeDriver, on pages served from loopback.

#include "browser/browser_session.h"
#include "browser/extraction.h"
#include "browser_env.h"
#include "http_fake.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace kargolan;
using namespace std::chrono_literals;

namespace {

// The body goes in unescaped, so tests can pass markup and scripts that the browser will run. The
// charset tag has to match toUtf8: without it the browser could guess another encoding and the
// Cyrillic text would not compare equal.
QByteArray page(const QString& body) {
    return (QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"></head><body>") +
            body + QStringLiteral("</body></html>"))
        .toUtf8();
}

// Card 2 has no link, which makes the limit visible. The expected entries are 1 and 3 to 10, nine
// in all: the limit of ten counts sections, and the one without a link is dropped afterwards. Were
// linked cards counted instead, 11 would appear too.
QString fifteen_cards() {
    QString body;
    for (int i = 1; i <= 15; ++i)
        body += i == 2
                    ? QStringLiteral("<section>Груз 2 без ссылки</section>")
                    : QStringLiteral("<section>Груз %1 <a href=\"/load/%1\">открыть</a></section>")
                          .arg(i);
    return body;
}

} // namespace

// All tests share one browser session and one page server, and Qt Test runs the slots in the order
// they are declared. Tests that load served pages set their own handler first, since the previous
// one stays in place.
class TestExtraction : public QObject {
    Q_OBJECT
    QTemporaryDir work_dir;
    // Where the process started; cleanupTestCase goes back there before work_dir is destroyed.
    QString old_dir;
    test::HttpFake pages;
    // Stays null when initTestCase ends early, which is why cleanupTestCase checks it before
    // quitting. Declared after pages and work_dir, it is destroyed before them.
    std::unique_ptr<browser::WebDriver> driver;

private slots:
    void initTestCase() {
        KARGOLAN_REQUIRE_BROWSER();
        old_dir = QDir::currentPath();
        // Comes before the browser calls, so that any relative path they use resolves inside the
        // temporary directory and not where the test was started.
        QVERIFY(QDir::setCurrent(work_dir.path()));
        browser::fix_profile_dir();
        browser::kill_old_sessions();
        driver = browser::create_driver();
    }

    void cleanupTestCase() {
        if (driver)
            driver->quit();
        // Done after the driver has quit. Windows does not delete a directory that is some
        // process's current one, so staying in it would leave work_dir behind.
        QDir::setCurrent(old_dir);
    }

    void reads_cards_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("wait_ms");
        QTest::addColumn<QStringList>("expected"); // "{base}" stands for the page's origin

        QStringList nine;
        // An entry is the card's visible text, a line feed and the link's absolute address.
        for (int i : {1, 3, 4, 5, 6, 7, 8, 9, 10})
            nine << QStringLiteral("Груз %1 открыть\n{base}/load/%1").arg(i);
        QTest::newRow("fifteen cards, the second without a link: 1 and 3 to 10")
            << fifteen_cards() << 0 << nine;
        QTest::newRow("no sections")
            << QStringLiteral("<div><a href=\"/x\">x</a></div>") << 0 << QStringList();
        QTest::newRow("empty text begins with the line feed")
            << QStringLiteral("<section><a href=\"/empty\"></a></section>") << 0
            << QStringList{QStringLiteral("\n{base}/empty")};
        // The text covers the whole card, both links included; only the address is taken from the
        // first one. It is absolute already and comes back unchanged.
        QTest::newRow("first of several links wins")
            << QStringLiteral("<section>Груз <a href=\"https://example.invalid/1\">раз</a> "
                              "<a href=\"/2\">два</a></section>")
            << 0 << QStringList{QStringLiteral("Груз раз два\nhttps://example.invalid/1")};
        // The page is served at /list/, so cards/7 resolves to /list/cards/7. Without the final
        // slash in the page's address it would resolve to /cards/7.
        QTest::newRow("relative link arrives absolute")
            << QStringLiteral("<section>Груз <a href=\"cards/7?from=list\">7</a></section>") << 0
            << QStringList{QStringLiteral("Груз 7\n{base}/list/cards/7?from=list")};
        QTest::newRow("a without href gives no entry")
            << QStringLiteral("<section>Нет <a>ссылки</a></section><section>Есть <a "
                              "href=\"/ok\">ссылка</a></section>")
            << 0 << QStringList{QStringLiteral("Есть ссылка\n{base}/ok")};
        // The first a element alone decides: the search does not go on to a later one that has an
        // address.
        QTest::newRow("the card's first a lacks href, a later one has it: no entry")
            << QStringLiteral("<section>Груз <a>нет</a> <a href=\"/later\">x</a></section>") << 0
            << QStringList();
        // The outer card's text contains the inner card's, on a line of its own, so an entry may
        // hold more than one line feed; the address follows the last.
        QTest::newRow("nested sections count separately")
            << QStringLiteral("<section>Внешняя <a href=\"/outer\">о</a><section>Внутренняя <a "
                              "href=\"/inner\">в</a></section></section>")
            << 0
            << QStringList{QStringLiteral("Внешняя о\nВнутренняя в\n{base}/outer"),
                           QStringLiteral("Внутренняя в\n{base}/inner")};
        // The body stays empty for 300 ms. A wait of 1500 ms leaves ample time for the card to
        // appear, while the row with no wait depends on the page being read before the timer
        // fires.
        const QString late = QStringLiteral(
            "<script>setTimeout(() => { document.body.innerHTML = '<section>Поздний груз <a "
            "href=\"/late\">x</a></section>'; }, 300);</script>");
        QTest::newRow("cards filled in by a script: read after the wait")
            << late << 1500 << QStringList{QStringLiteral("Поздний груз x\n{base}/late")};
        QTest::newRow("cards filled in by a script: not there without the wait")
            << late << 0 << QStringList();
        // The emoji lie outside the Basic Multilingual Plane and take two UTF-16 units each in a
        // QString, so this row shows that such pairs survive the way through the driver.
        QTest::newRow("cyrillic and emoji")
            << QStringLiteral(
                   "<section>Москва → Казань 🚚 20 т, 💰 85 000 ₽ <a "
                   "href=\"/c\">Открыть</a></section>")
            << 0
            << QStringList{
                   QStringLiteral("Москва → Казань 🚚 20 т, 💰 85 000 ₽ "
                                  "Открыть\n{base}/c")};
    }

    void reads_cards() {
        QFETCH(QString, body);
        QFETCH(int, wait_ms);
        QFETCH(QStringList, expected);
        pages.set_handler(test::serve_pages({{"/list/", page(body)}}));
        const QString base = pages.url().toString();
        // The port is known only at run time. The base must not end in a slash, because the
        // expected entries and the path below each add their own.
        for (QString& entry : expected)
            entry.replace(QStringLiteral("{base}"), base);
        const QStringList entries = browser::parse_ati(*driver, base + QStringLiteral("/list/"),
                                                       std::chrono::milliseconds(wait_ms));
        QCOMPARE(entries, expected);
    }

    // The page a listing's navigation ends on: a login page is no listing, however it is laid
    // out and wherever it is, while a listing that the exchange sends on to another of its
    // hosts on every poll is still read.
    void landing_data() {
        QTest::addColumn<QByteArray>("start"); // the path opened; pages at /login and /list
        QTest::addColumn<int>("wait_ms");
        QTest::addColumn<int>("entries");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<bool>("login");
        QTest::newRow("listing") << QByteArray("/list") << 0 << 3 << false << false;
        QTest::newRow("login page in sections at the link itself")
            << QByteArray("/login") << 0 << 0 << false << true;
        QTest::newRow("sent on to a login page in sections")
            << QByteArray("/expired") << 0 << 0 << true << true;
        // This page has three cards from the start and gains the form after 300 ms. Zero entries
        // means that the password field is looked for after the wait and outweighs the cards.
        QTest::newRow("login form drawn by a script: seen after the wait")
            << QByteArray("/late-login") << 1500 << 0 << false << true;
        QTest::newRow("sent on to another host of the exchange")
            << QByteArray("/moved") << 0 << 3 << true << false;
        QTest::newRow("listing with a hidden login form in its header")
            << QByteArray("/list-hidden-login") << 0 << 3 << false << false;
    }

    void landing() {
        QFETCH(QByteArray, start);
        QFETCH(int, wait_ms);
        QFETCH(int, entries);
        QFETCH(bool, moved);
        QFETCH(bool, login);
        QString cards;
        for (int i = 1; i <= 3; ++i)
            cards += QStringLiteral("<section>Груз %1 <a href=\"/load/%1\">открыть</a></section>")
                         .arg(i);
        const QString form = QStringLiteral(
            "<form><input name=\"login\"><input type=\"password\" name=\"password\"></form>");
        // Two sections, each with a link, would give two entries if the page were read as a
        // listing.
        const QString login_sections =
            QStringLiteral("<section>Вход в ATI.SU <a href=\"/restore\">Забыли пароль?</a>"
                           "</section><section><a href=\"/register\">Регистрация</a></section>") +
            form;
        // The bare host of this machine's exchange is "localhost"; the link names 127.0.0.1.
        const QByteArray other_host =
            "http://localhost:" + QByteArray::number(pages.port()) + "/list";
        // The hidden-login page hides one form with display:none and another with
        // visibility:hidden; neither may count as a request for a password.
        const auto serve = test::serve_pages(
            {{"/list", page(cards)},
             // A site's header may keep its login form in the page, drawn only on a click.
             {"/list-hidden-login",
              page(QStringLiteral("<div style=\"display:none\">") + form +
                   QStringLiteral("</div><form style=\"visibility:hidden\"><input "
                                  "type=\"password\"></form>") +
                   cards)},
             {"/login", page(login_sections)},
             {"/late-login", page(cards +
                                  QStringLiteral("<script>setTimeout(() => "
                                                 "document.body.insertAdjacentHTML("
                                                 "'beforeend', '") +
                                  form + QStringLiteral("'), 300);</script>"))}});
        // Captures copies, since the handler stays in pages after this function has returned. The
        // redirects are answered first and everything else goes to the page table.
        pages.set_handler([serve, other_host](const test::HttpRequest& r) {
            if (r.target == "/expired")
                return test::HttpResponse{.status = 302, .headers = {{"Location", "/login"}}};
            if (r.target == "/moved")
                return test::HttpResponse{.status = 301, .headers = {{"Location", other_host}}};
            return serve(r);
        });
        browser::Landing where;
        const QStringList got =
            browser::parse_ati(*driver, pages.url(QString::fromLatin1(start)).toString(),
                               std::chrono::milliseconds(wait_ms), &where);
        // Compared first: QCOMPARE leaves the function on a mismatch, so got.first() below is not
        // reached with an empty list when three entries were due.
        QCOMPARE(got.size(), entries);
        QCOMPARE(where.moved, moved);
        QCOMPARE(where.asks_password, login);
        if (start == "/moved")
            QCOMPARE(
                got.first(),
                QStringLiteral("Груз 1 открыть\nhttp://localhost:%1/load/1").arg(pages.port()));
    }

    void chrome_gets_our_switches() {
        // Chrome's own version page shows the command line it was really started with.
        driver->navigate(QStringLiteral("chrome://version"));
        const QStringList line = driver->find_elements(QStringLiteral("#command_line"));
        QCOMPARE(line.size(), 1);
        const QString text = driver->element_text(line.first());
        const qsizetype maximized = text.indexOf(QStringLiteral("--start-maximized"));
        const qsizetype profile =
            text.indexOf(QStringLiteral("--user-data-dir=") + browser::PROFILE_DIR);
        // indexOf gives -1 for a missing switch, so the two conditions check both presence and
        // order: with maximized at 40, a profile of -1 fails just as one at 10 does.
        QVERIFY2(maximized >= 0 && profile > maximized, qPrintable(text));
        // Checked both ways: the switch must be there for root, under which Chrome will not start
        // with its sandbox, and absent for any other user.
        QCOMPARE(text.contains(QStringLiteral("--no-sandbox")),
                 kargolan::platform::running_as_root());
        QVERIFY2(!text.contains(QStringLiteral("--headless")), qPrintable(text));
    }

    void unreachable_page_is_a_clear_error() {
        try {
            // The .invalid top-level domain is reserved and never resolves, so the outcome does
            // not depend on the network.
            browser::parse_ati(*driver, QStringLiteral("http://kargolan-no-such-host.invalid/"),
                               0ms);
            QFAIL("navigation to a host that does not exist succeeded");
        } catch (const std::runtime_error& error) {
            const QString text = QString::fromUtf8(error.what());
            // The message must keep Chrome's error name, yet be a single line without braces,
            // which rules out a raw JSON reply or a stack trace.
            QVERIFY2(text.contains(QStringLiteral("net::ERR_NAME_NOT_RESOLVED")), error.what());
            QVERIFY2(!text.contains(QLatin1Char('{')) && !text.contains(QLatin1Char('\n')),
                     error.what());
        }
    }

    // Last: it leaves the session without a window.
    void closed_window_is_a_clear_error() {
        // The page has readable cards, so an error can come only from the closed window.
        pages.set_handler(test::serve_pages({{"/list/", page(fifteen_cards())}}));
        driver->close_window();
        try {
            browser::parse_ati(*driver, pages.url(QStringLiteral("/list/")).toString(), 0ms);
            QFAIL("parse_ati read a page after its window was closed");
        } catch (const std::runtime_error& error) {
            const QString text = QString::fromUtf8(error.what());
            qInfo() << "error after closing the window:" << text;
            // Either opening is accepted, the one saying that the window is closed or the one
            // saying that the browser is; the log line above shows which came.
            QVERIFY2(text.startsWith(QStringLiteral("Окно браузера закрыто")) ||
                         text.startsWith(QStringLiteral("Браузер закрыт")),
                     error.what());
            QVERIFY2(!text.contains(QLatin1Char('{')) && !text.contains(QLatin1Char('\n')),
                     error.what());
        }
    }
};

KARGOLAN_TEST_MAIN(QCoreApplication, TestExtraction)
#include "tst_extraction.moc"
