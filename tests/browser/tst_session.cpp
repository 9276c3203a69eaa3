// The browser session's life against the real Chromium: the profile folder, quit, and the
// recovery from a browser that an earlier run left behind.

#include "browser/browser_session.h"
#include "browser/extraction.h"
#include "browser_env.h"
#include "http_fake.h"
#include "platform/platform.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace kargolan;

namespace {

// The browser processes running on our profile.
std::vector<std::int64_t> profile_browsers() {
    // PROFILE_DIR is read at the time of the call, so init() must have settled the path first. The
    // match is a substring search over the whole command line: every process that carries the
    // switch counts, not just the one the driver started.
    const std::string profile_switch =
        (QStringLiteral("--user-data-dir=") + browser::PROFILE_DIR).toStdString();
    std::vector<std::int64_t> out;
    for (const auto& process : platform::list_processes())
        if (process.command_line.find(profile_switch) != std::string::npos)
            out.push_back(process.pid);
    return out;
}

// Polls every 50 ms and returns true as soon as no pid is left, so a long limit costs nothing when
// the processes end quickly. False comes only after the full time: !all_gone(browsers, 500) means
// at least one of them is still there half a second later. An empty list counts as gone at once.
bool all_gone(const std::vector<std::int64_t>& pids, int within_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    for (;;) {
        bool gone = true;
        for (auto pid : pids)
            gone = gone && !platform::process_exists(pid);
        if (gone || std::chrono::steady_clock::now() > deadline)
            return gone;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

// Each test runs in a temporary working directory of its own, so it starts without a profile and
// cookies of one test cannot reach the next.
class TestSession : public QObject {
    Q_OBJECT
    QString old_dir;
    std::unique_ptr<QTemporaryDir> work_dir;

private slots:
    void initTestCase() {
        KARGOLAN_REQUIRE_BROWSER();
        old_dir = QDir::currentPath();
    }

    // The directory has to change before fix_profile_dir(): the profile path is expected inside
    // the current directory, as the first test checks.
    void init() {
        work_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(work_dir->path()));
        browser::fix_profile_dir();
    }

    // Qt Test runs this after a failed test too, so a browser left open by it is dealt with here.
    // The order matters: browsers hold files in the profile, and Windows does not delete a folder
    // that is a process's current directory, so both must let go before the folder is removed.
    void cleanup() {
        browser::kill_old_sessions();
        QDir::setCurrent(old_dir);
        work_dir.reset();
    }

    void profile_is_made_and_keeps_cookies() {
        QCOMPARE(browser::PROFILE_DIR,
                 QDir::toNativeSeparators(work_dir->filePath(QStringLiteral("chrome_profile"))));
        QVERIFY(!QFileInfo::exists(browser::PROFILE_DIR));
        test::HttpFake site([](const test::HttpRequest& request) {
            test::HttpResponse response{.body = "<p>ok</p>"};
            // Max-Age makes the cookie a lasting one, here for 24 * 60 * 60 = 86400 seconds;
            // without it the cookie would end with the first browser. Path=/ lets it go to
            // /listing although /login set it.
            if (request.target == "/login")
                response.headers = {
                    {"Set-Cookie", "ati_login=dispatcher-7; Max-Age=86400; Path=/"}};
            return response;
        });
        auto first = browser::create_driver();
        QVERIFY(QFileInfo(browser::PROFILE_DIR).isDir());
        first->navigate(site.url(QStringLiteral("/login")).toString());
        first->quit();
        // No polling here: quit() must not return before the driver process has ended.
        QVERIFY(!platform::process_exists(first->driver_pid()));
        first->quit(); // a second quit does nothing

        auto second = browser::create_driver();
        second->navigate(site.url(QStringLiteral("/listing")).toString());
        second->quit();
        const auto requests = site.requests();
        // Chrome may ask for more than the page, such as an icon, so the request is found by its
        // target and not by its place.
        const auto listing = std::find_if(requests.begin(), requests.end(),
                                          [](const auto& r) { return r.target == "/listing"; });
        QVERIFY(listing != requests.end());
        QVERIFY2(listing->header("cookie").contains("ati_login=dispatcher-7"),
                 listing->raw.constData());
    }

    // Chrome cannot use a file as its profile: the failure says why and what to do, not only
    // that the session was refused.
    void file_in_place_of_profile_is_explained() {
        QFile blocker(browser::PROFILE_DIR);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        try {
            auto driver = browser::create_driver();
            QFAIL("Chrome opened on a file as its profile");
        } catch (const std::exception& failure) {
            const QString text = QString::fromUtf8(failure.what());
            QVERIFY2(text.startsWith(QStringLiteral("Не удалось открыть Chrome (")),
                     failure.what());
            QVERIFY2(!text.contains(QStringLiteral("(session not created)")), failure.what());
            QVERIFY2(text.contains(QStringLiteral("На месте папки chrome_profile лежит файл")),
                     failure.what());
        }
    }

    // The worker's thread runs no event loop: the whole life of a session runs there without
    // a warning from Qt.
    void runs_on_a_thread_without_event_loop() {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        test::HttpFake site(test::serve_pages(
            {{"/list", "<meta charset=utf-8><section>Груз <a href=\"/l\">x</a></section>"}}));
        QStringList entries;
        QString failure;
        qint64 pid = 0;
        // QThread::create runs just this function and does not enter exec(). An exception leaving
        // it would end the program, so it is carried out as text and checked after wait().
        std::unique_ptr<QThread> worker(QThread::create([&] {
            try {
                auto driver = browser::create_driver();
                pid = driver->driver_pid();
                entries = browser::parse_ati(*driver, site.url(QStringLiteral("/list")).toString(),
                                             std::chrono::milliseconds(0));
                driver->quit();
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
        }));
        worker->start();
        worker->wait();
        QCOMPARE(failure, QString());
        // The page's link is relative, but the entry must hold it resolved against the site: /l
        // becomes a full address.
        QCOMPARE(entries, QStringList{QStringLiteral("Груз x\n") +
                                      site.url(QStringLiteral("/l")).toString()});
        QVERIFY(!platform::process_exists(pid));
    }

    void left_browser_is_cleared_by_next_start() {
        auto old_session = browser::create_driver();
        const std::vector<std::int64_t> browsers = profile_browsers();
        QVERIFY(!browsers.empty());
        // An earlier run whose driver alone was killed: its Chrome still holds the profile.
        QVERIFY(platform::kill_process(old_session->driver_pid()));
        QVERIFY(all_gone({old_session->driver_pid()}, 5000));
        // The browser has to outlive its driver, or the clean-up below would prove nothing.
        QVERIFY(!all_gone(browsers, 500));

        browser::kill_old_sessions();
        QVERIFY(all_gone(browsers, 5000));
        // Opening a browser again shows that the profile is free, which dead pids alone would not.
        auto next = browser::create_driver();
        next->navigate(QStringLiteral("about:blank"));
        next->quit();
    }

    void driver_survives_a_session_that_was_not_quit() {
        qint64 pid = 0;
        {
            // The session object is destroyed at the closing brace without quit(); that must leave
            // the driver process running.
            auto session = browser::create_driver();
            pid = session->driver_pid();
        }
        // A worker that ends with the program leaves its browser; the next Start clears it.
        QVERIFY(platform::process_exists(pid));
        browser::kill_old_sessions();
        QVERIFY(all_gone({pid}, 5000));
    }
};

KARGOLAN_TEST_MAIN(QCoreApplication, TestSession)
#include "tst_session.moc"
