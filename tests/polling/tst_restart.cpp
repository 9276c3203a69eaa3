// The program killed while polling and started again in the same folder, a later start of the
// real program handing over to it; then its window closed in the middle of a poll.
#include "e2e_fixture.h"
#include "process_probe.h"
#include "test_main.h"
#include "x11_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>

using namespace kargolan;

namespace {

constexpr int BROWSER_TIMEOUT = 60000;
const QString TITLE = QStringLiteral("Kargolan \U0001F69B");
const QByteArray COOKIE = "kargolan_login=kept";

// Looks for the cookie's name in the raw bytes of the database, because Chrome may store the value
// encrypted. The place of the file depends on the Chrome version, so both are tried, and one that
// does not open is passed over.
bool cookie_on_disk(const QString& profile) {
    for (const char* path : {"/Default/Cookies", "/Default/Network/Cookies"}) {
        QFile file(profile + QLatin1String(path));
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains("kargolan_login"))
            return true;
    }
    return false;
}

} // namespace

class TestRestart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void killed_program_restarts_with_login_and_window_close_ends_it();

private:
    void start_host(QProcess& host, int card_wait_ms);

    // Both runs work in this folder, so the second finds the Chrome profile of the first, login
    // cookie included.
    QTemporaryDir workdir;
    test::HttpFake exchange;
    test::HttpFake bot{[](const test::HttpRequest&) {
        return test::bot_ok();
    }};
    // Filled before each step that may orphan processes, so that cleanupTestCase can kill them
    // even when a check fails halfway.
    QList<qint64> leftovers; // browser processes that the closed program left behind
};

void TestRestart::initTestCase() {
    KARGOLAN_REQUIRE_NOTHING_MISSING(
        test::x11::display_available() ? test::browser_missing() : QStringLiteral("no X display"));
    exchange.set_handler([](const test::HttpRequest& r) {
        test::HttpResponse page{.body = "<html><body>ATI</body></html>"};
        if (r.target == "/loads") {
            page.body = test::listing_page(3);
            page.headers.append({"Set-Cookie", COOKIE + "; Max-Age=86400; Path=/"});
        }
        return page;
    });
}

void TestRestart::cleanupTestCase() {
    for (qint64 pid : leftovers)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void TestRestart::start_host(QProcess& host, int card_wait_ms) {
    host.setWorkingDirectory(workdir.path());
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The host takes its arguments by position, so their order matters.
    host.start(QStringLiteral(WORKER_HOST),
               {exchange.url(QStringLiteral("/")).toString(), bot.url().toString(),
                exchange.url(QStringLiteral("/loads")).toString(), QStringLiteral("1"),
                QString::number(card_wait_ms), QString::fromLatin1(test::FAKE_TOKEN),
                QStringLiteral("42")});
    QVERIFY(host.waitForStarted());
}

void TestRestart::killed_program_restarts_with_login_and_window_close_ends_it() {
    const QString profile = QDir(workdir.path()).filePath(QStringLiteral("chrome_profile"));
    QProcess first;
    start_host(first, 0);
    QTRY_VERIFY_WITH_TIMEOUT(bot.requests().size() >= 1, BROWSER_TIMEOUT);
    QVERIFY(QFileInfo(profile).isDir());
    // Chrome writes cookies to disk in batches; the login must be there before the crash.
    QTRY_VERIFY_WITH_TIMEOUT(cookie_on_disk(profile), 90000);

    QList<test::ProcessInfo> orphans = test::browsers_on(profile);
    for (const test::ProcessInfo& p : test::processes())
        if (p.name.contains(QStringLiteral("chromedriver")))
            orphans.append(p);
    QVERIFY(orphans.size() >= 2);
    first.kill(); // no teardown: ChromeDriver and Chrome stay behind, holding the profile
    QVERIFY(first.waitForFinished());
    for (const test::ProcessInfo& p : orphans)
        leftovers.append(p.pid);

    exchange.clear();
    bot.clear();
    QProcess second;
    start_host(second, 4000);
    QTRY_VERIFY_WITH_TIMEOUT(bot.requests().size() >= 1, BROWSER_TIMEOUT);
    bool sent_cookie = false;
    for (const test::HttpRequest& r : exchange.requests())
        sent_cookie = sent_cookie || r.header("cookie").contains(COOKIE);
    QVERIFY2(sent_cookie, "the login cookie of the killed run was lost");
    // The second Start cleared what the first run left, its browser included.
    for (const test::ProcessInfo& p : orphans)
        QVERIFY2(!test::alive(p.pid), qPrintable(p.name));

    // The killed copy was in nobody's way: the second is the one copy now, so the real program
    // started from another folder, as from the Start menu and the zip, ends within a second
    // without a window, and the second polls on with its driver.
    QList<qint64> drivers;
    for (const test::ProcessInfo& p : test::processes())
        if (p.name.contains(QStringLiteral("chromedriver")))
            drivers.append(p.pid);
    QCOMPARE(drivers.size(), 1);
    QTemporaryDir elsewhere;
    QProcess later;
    later.setWorkingDirectory(elsewhere.path());
    later.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer took;
    took.start();
    later.start(QStringLiteral(KARGOLAN_EXE), {});
    QVERIFY(later.waitForStarted());
    int windows = 0;
    while (!later.waitForFinished(10) && took.elapsed() < 5000)
        windows = std::max(windows, test::x11::count_windows(TITLE));
    QVERIFY2(took.elapsed() < 1000, qPrintable(QString::number(took.elapsed())));
    QCOMPARE(later.exitStatus(), QProcess::NormalExit);
    QCOMPARE(later.exitCode(), 0);
    QCOMPARE(windows, 1);
    QVERIFY(!QFileInfo::exists(QDir(elsewhere.path()).filePath(QStringLiteral("chrome_profile"))));
    const qsizetype sent = bot.requests().size();
    QTRY_VERIFY_WITH_TIMEOUT(bot.requests().size() > sent, BROWSER_TIMEOUT);
    QVERIFY(test::alive(drivers.first()));
    QCOMPARE(second.state(), QProcess::Running);

    // Close the window while a poll waits for the listing's scripts.
    const qsizetype polls = exchange.requests().size();
    QTRY_VERIFY_WITH_TIMEOUT(exchange.requests().size() > polls, BROWSER_TIMEOUT);
    for (const test::ProcessInfo& p : test::processes())
        if (p.name.contains(QStringLiteral("chromedriver")) || p.command_line.contains(profile))
            leftovers.append(p.pid);
    const unsigned long window = test::x11::find_window(TITLE);
    QVERIFY(window);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(test::x11::request_close(window));
    QVERIFY2(second.waitForFinished(2000), "the program outlived its window");
    QVERIFY2(clock.elapsed() < 1200, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
}

KARGOLAN_TEST_MAIN(QCoreApplication, TestRestart)
#include "tst_restart.moc"
