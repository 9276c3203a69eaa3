// The session ending under the program, as a shutdown does it on Linux (SIGTERM to every
// program), with a worker starting or polling and with none; closing the window beside it.
#include "e2e_fixture.h"
#include "polling/session_end.h"
#include "process_probe.h"
#include "test_main.h"
#include "x11_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>

using namespace kargolan;

namespace {

constexpr int BROWSER_TIMEOUT = 60000;
const QString TITLE = QStringLiteral("Kargolan \U0001F69B");

} // namespace

class TestSessionEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void session_end_is_told_when_a_worker_runs_data();
    void session_end_is_told_when_a_worker_runs();

private:
    QTemporaryDir workdir;
    test::HttpFake exchange{test::serve_pages(
        {{"/", "<html><body>ATI</body></html>"}, {"/loads", test::listing_page(3)}})};
    std::atomic<bool> silent_at_the_end = false;
    test::HttpFake bot{[this](const test::HttpRequest& r) {
        if (silent_at_the_end && test::sent_text(r) == polling::session_end_message())
            return test::HttpResponse{.silent = true};
        return test::bot_ok();
    }};
};

void TestSessionEnd::initTestCase() {
    KARGOLAN_REQUIRE_NOTHING_MISSING(
        test::x11::display_available() ? test::browser_missing() : QStringLiteral("no X display"));
}

// The program ends as closing its window does, leaving its driver and browser behind.
void TestSessionEnd::cleanup() {
    const QString profile = QDir(workdir.path()).filePath(QStringLiteral("chrome_profile"));
    QList<test::ProcessInfo> left = test::browsers_on(profile);
    for (const test::ProcessInfo& p : test::processes())
        if (p.name.contains(QStringLiteral("chromedriver")))
            left.append(p);
    for (const test::ProcessInfo& p : left)
        ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    exchange.clear();
    bot.clear();
}

void TestSessionEnd::session_end_is_told_when_a_worker_runs_data() {
    QTest::addColumn<QString>("mode"); // worker_host's: "" polls, "no-login", "idle"
    QTest::addColumn<bool>("silent");  // the Bot API never answers the message
    QTest::addColumn<bool>("close");   // the window is closed instead
    QTest::addColumn<int>("told");     // messages of the session's end
    QTest::addColumn<int>("least_ms"); // from the signal to the program's end
    QTest::addColumn<int>("most_ms");
    QTest::newRow("polling") << QString() << false << false << 1 << 0 << 3000;
    QTest::newRow("polling, the Bot API silent: ends after the wait")
        << QString() << true << false << 1 << 4800 << 7000;
    QTest::newRow("starting, in the login box")
        << QStringLiteral("no-login") << false << false << 1 << 0 << 3000;
    QTest::newRow("no worker: nothing sent, ends at once")
        << QStringLiteral("idle") << false << false << 0 << 0 << 1000;
    QTest::newRow("the window closed while polling: nothing sent")
        << QString() << false << true << 0 << 0 << 1200;
}

void TestSessionEnd::session_end_is_told_when_a_worker_runs() {
    QFETCH(QString, mode);
    QFETCH(bool, silent);
    QFETCH(bool, close);
    QFETCH(int, told);
    QFETCH(int, least_ms);
    QFETCH(int, most_ms);
    silent_at_the_end = silent;
    QProcess host;
    host.setWorkingDirectory(workdir.path());
    host.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args = {exchange.url(QStringLiteral("/")).toString(),
                        bot.url().toString(),
                        exchange.url(QStringLiteral("/loads")).toString(),
                        QStringLiteral("60"),
                        QStringLiteral("0"),
                        QString::fromLatin1(test::FAKE_TOKEN),
                        QStringLiteral("42")};
    if (!mode.isEmpty())
        args.append(mode);
    host.start(QStringLiteral(WORKER_HOST), args);
    QVERIFY(host.waitForStarted());
    const auto kill_on_failure = qScopeGuard([&] {
        if (host.state() != QProcess::NotRunning) {
            host.kill();
            host.waitForFinished();
        }
    });

    // Ready once what the row needs is on the screen, or in the chat.
    if (mode == u"idle")
        QTRY_VERIFY_WITH_TIMEOUT(test::x11::find_window(TITLE), 15000);
    else if (mode == u"no-login")
        QTRY_VERIFY_WITH_TIMEOUT(test::x11::find_window(QStringLiteral("Авторизация")),
                                 BROWSER_TIMEOUT);
    else
        QTRY_VERIFY_WITH_TIMEOUT(bot.requests().size() >= 1, BROWSER_TIMEOUT);
    const qsizetype before = bot.requests().size();

    QElapsedTimer clock;
    clock.start();
    if (close)
        QVERIFY(test::x11::request_close(test::x11::find_window(TITLE)));
    else
        ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
    QVERIFY2(host.waitForFinished(most_ms + 2000), "the program outlived the session");
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= least_ms && took <= most_ms, qPrintable(QString::number(took)));
    // Its own end, not SIGTERM's: a signal's death is no normal exit.
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.exitCode(), 0);

    QStringList after;
    for (const test::HttpRequest& r : bot.requests().mid(before))
        after.append(test::sent_text(r));
    QCOMPARE(after.count(polling::session_end_message()), told);
    QCOMPARE(after.size(), told); // and nothing else on the way out
    QVERIFY(!host.readAll().contains(test::FAKE_TOKEN));
}

KARGOLAN_TEST_MAIN(QCoreApplication, TestSessionEnd)
#include "tst_session_end.moc"
