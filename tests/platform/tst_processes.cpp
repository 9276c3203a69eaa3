// The process table and kill_old_sessions on this machine's real processes: stand-ins
// named like ChromeDriver (copies of sleep), their children, and browsers on our profile.

#include "browser/browser_session.h"
#include "platform/platform.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace kargolan;
using platform::Process;

namespace {

// Starts real processes from copies of a shell or of the sleeper under chosen names, calls
// kill_old_sessions and looks at which pids are left. The helpers build the shell arguments and
// search fresh process tables; spawn records each process in started, and cleanup ends what is
// still running there. The test with the browsers also sets the global browser::PROFILE_DIR and
// clears it at its end. The last test starts nothing and hands made-up tables to
// stale_session_pids.
const QString SUFFIX = QStringLiteral(KARGOLAN_EXE_SUFFIX);

// The sleeper program has to lie in the same directory as this test program.
QString sleeper() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sleeper") + SUFFIX;
}

// A shell that stays the parent of the command it runs, and the arguments for that.
QString shell() {
#ifdef Q_OS_WIN
    return QStandardPaths::findExecutable(QStringLiteral("cmd"));
#else
    return QStandardPaths::findExecutable(QStringLiteral("sh"));
#endif
}

QStringList shell_running_sleeper(const QString& extra) {
#ifdef Q_OS_WIN
    // cmd waits for the sleeper, so it stays its parent; extra is passed on to the sleeper, which
    // ignores it.
    return {QStringLiteral("/c"), QDir::toNativeSeparators(sleeper()), QStringLiteral("30"), extra};
#else
    // The trailing true keeps the shell from replacing itself with sleep, which would leave no
    // child. The word after the script becomes $0, so extra shows in the shell's command line
    // without being run.
    return {QStringLiteral("-c"), QStringLiteral("sleep 30; true"), extra};
#endif
}

// A shell that keeps a batch of sleepers of a few milliseconds running, over and over, until
// it is killed: processes that end and are reaped at any moment of a walk.
QStringList shell_churning_sleepers() {
#ifdef Q_OS_WIN
    // A step of 0 never reaches the end value, so the loop runs forever. arg() fills in %1 and
    // leaves %i to cmd.
    return {QStringLiteral("/c"), QStringLiteral("for /L %i in (0,0,1) do @\"%1\" 0.02")
                                      .arg(QDir::toNativeSeparators(sleeper()))};
#else
    // The sleeper's path arrives in the script as $0. Eight sleepers run in the background, and
    // wait reaps them before the next eight start.
    return {
        QStringLiteral("-c"),
        QStringLiteral("while :; do for i in 1 2 3 4 5 6 7 8; do \"$0\" 0.02 & done; wait; done"),
        sleeper()};
#endif
}

// Windows runs only files named .exe; elsewhere the name stays as it is.
QString executable_name(const QString& name) {
    // CHROMEDRIVER.EXE already ends in .exe, whatever the case, and so does not get a second
    // suffix.
    return name.endsWith(u".exe", Qt::CaseInsensitive) ? name : name + SUFFIX;
}

bool gone_within(std::int64_t pid, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (platform::process_exists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Asks once more after the loop, so that an exit during the last sleep still counts.
    return !platform::process_exists(pid);
}

// The sleeping command a shell stand-in runs; 0 until it has started.
std::int64_t sleeping_child(std::int64_t shell_pid) {
    // Looks for a part of the name because the child is sleep under sh but the sleeper program
    // under cmd.
    for (const Process& process : platform::list_processes())
        if (process.parent == shell_pid && process.name.find("sleep") != std::string::npos)
            return process.pid;
    return 0;
}

// Direct children only; a grandchild has another parent id and is not returned.
std::vector<Process> children_of(std::int64_t pid) {
    std::vector<Process> out;
    for (const Process& process : platform::list_processes())
        if (process.parent == pid)
            out.push_back(process);
    return out;
}

} // namespace

class TestProcesses : public QObject {
    Q_OBJECT
    QTemporaryDir bin;
    // Held by pointer so that the references spawn returned stay valid when the vector grows.
    std::vector<std::unique_ptr<QProcess>> started;

    // A copy of program under name, started with args; ended by pid in cleanup().
    QProcess& spawn(const QString& program, const QString& name, const QStringList& args) {
        const QString copy = bin.filePath(executable_name(name));
        // Tests start the same name more than once, so an existing copy is reused, perhaps while
        // it is still running.
        if (!QFile::exists(copy))
            QFile::copy(program, copy);
        QFile::setPermissions(copy, QFile::permissions(copy) | QFile::ExeOwner);
        auto& process = *started.emplace_back(std::make_unique<QProcess>());
        process.start(copy, args);
        if (!process.waitForStarted())
            qWarning() << "cannot start" << copy << process.errorString();
        return process;
    }

private slots:
    // Qt Test calls this after each test function and each data row, also when one has failed.
    void cleanup() {
        for (auto& process : started) {
            if (process->processId() <= 0)
                continue; // never started: a parent id of 0 would match unrelated processes
            // Children go first: once the shell is dead, a POSIX system gives them a new parent
            // and children_of would no longer find them.
            for (const Process& child : children_of(process->processId()))
                platform::kill_process(child.pid);
            if (process->state() != QProcess::NotRunning) {
                platform::kill_process(process->processId());
                process->waitForFinished(5000);
            }
        }
        started.clear();
    }

    void table_lists_a_child() {
        QProcess& child = spawn(sleeper(), QStringLiteral("stand-in Ёлка"), {QStringLiteral("30")});
        const std::int64_t pid = child.processId();
        const auto table = platform::list_processes();
        const auto it = std::find_if(table.begin(), table.end(),
                                     [&](const Process& p) { return p.pid == pid; });
        // QVERIFY leaves the function on failure, so the lines below never dereference end().
        QVERIFY(it != table.end());
        QCOMPARE(QString::fromStdString(it->name),
                 executable_name(QStringLiteral("stand-in Ёлка")));
        QCOMPARE(it->parent, platform::current_pid());
        QVERIFY(it->started > 0);
        QVERIFY2(it->command_line.ends_with(" 30"), it->command_line.c_str());
        QVERIFY(platform::process_exists(pid));
        QVERIFY(platform::kill_process(pid));
        // Lets QProcess reap the child; before that its pid could still belong to a zombie.
        QVERIFY(child.waitForFinished(5000));
        QVERIFY(!platform::process_exists(pid));
        QVERIFY(!platform::kill_process(pid));
    }

    // The rows expect a match on chromedriver anywhere in the name, in any case. The hyphen in
    // chrome-driver breaks the word, so that process must live.
    void kills_by_name_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("killed");
        QTest::newRow("chromedriver") << QStringLiteral("chromedriver") << true;
        QTest::newRow("upper case with .EXE") << QStringLiteral("CHROMEDRIVER.EXE") << true;
        QTest::newRow("word inside, mixed case") << QStringLiteral("my-ChromeDriver-x") << true;
        QTest::newRow("chrome-driver is another name") << QStringLiteral("chrome-driver") << false;
        QTest::newRow("chromium is not chromedriver") << QStringLiteral("chromium") << false;
    }

    void kills_by_name() {
        QFETCH(QString, name);
        QFETCH(bool, killed);
        QProcess& victim = spawn(sleeper(), name, {QStringLiteral("30")});
        QProcess& bystander = spawn(sleeper(), QStringLiteral("bystander"), {QStringLiteral("30")});
        browser::kill_old_sessions();
        // A row that spares its victim expects false, meaning still running when the time is up.
        // That wait is always spent in full, hence 300 ms instead of 5000.
        QCOMPARE(victim.waitForFinished(killed ? 5000 : 300), killed);
        QVERIFY(platform::process_exists(bystander.processId()));
    }

    void kills_what_drivers_started_and_browsers_on_our_profile() {
        QTemporaryDir work;
        browser::PROFILE_DIR = work.filePath(QStringLiteral("chrome_profile"));
        const QString profile = QStringLiteral("--user-data-dir=") + browser::PROFILE_DIR;
        QProcess& driver = spawn(shell(), QStringLiteral("chromedriver-stand-in"),
                                 shell_running_sleeper(QStringLiteral("--port=9515")));
        QProcess& ours =
            spawn(shell(), QStringLiteral("browser-stand-in"), shell_running_sleeper(profile));
        // This profile path begins with ours and goes on with -other, so a mere prefix match would
        // wrongly end this browser too.
        QProcess& other = spawn(shell(), QStringLiteral("browser-stand-in"),
                                shell_running_sleeper(profile + QStringLiteral("-other")));
        std::int64_t driver_child = 0, browser_child = 0, other_child = 0;
        // Retried until all three shells have their child. Without this wait kill_old_sessions
        // could run before the children exist, and their pids would still be 0.
        QTRY_VERIFY((driver_child = sleeping_child(driver.processId())) &&
                    (browser_child = sleeping_child(ours.processId())) &&
                    (other_child = sleeping_child(other.processId())));

        browser::kill_old_sessions();
        QVERIFY(driver.waitForFinished(5000));
        QVERIFY(ours.waitForFinished(5000));
        // The children belong to the shells and have no QProcess here, so they are polled by pid.
        QVERIFY(gone_within(driver_child, 5000));
        QVERIFY(gone_within(browser_child, 5000));
        QVERIFY(platform::process_exists(other.processId()));
        QVERIFY(platform::process_exists(other_child));
        platform::kill_process(other_child);
        browser::PROFILE_DIR.clear();
    }

    // A process that ends and is reaped while its entry is read must cost the walk that entry
    // only: with sleepers coming and going all the time, every round still ends its driver.
    void walk_survives_processes_that_exit_meanwhile() {
        for (int i = 0; i < 8; ++i)
            spawn(shell(), QStringLiteral("churn"), shell_churning_sleepers());
        // Each round adds an entry to started, which holds 8 + 300 = 308 by the end. The churning
        // shells have a name that does not match and so keep running through the rounds.
        for (int round = 0; round < 300; ++round) {
            QProcess& driver =
                spawn(sleeper(), QStringLiteral("chromedriver"), {QStringLiteral("30")});
            browser::kill_old_sessions();
            QVERIFY2(driver.waitForFinished(5000), qPrintable(QString::number(round)));
        }
    }

    void choice_from_a_table_data() {
        QTest::addColumn<std::vector<Process>>("table");
        QTest::addColumn<std::vector<std::int64_t>>("expected");
        const std::int64_t self = platform::current_pid();
        // Fields are pid, parent, start time, name and command line. Here 10 matches by name, 11
        // is its child and 12 the child of 11, while 13 has parent 1 and is left out.
        QTest::newRow("driver, its browser and the browser's renderer")
            << std::vector<Process>{{10, 1, 100, "chromedriver", "chromedriver --port=9515"},
                                    {11, 10, 101, "chrome", "chrome --user-data-dir=/elsewhere"},
                                    {12, 11, 102, "chrome", "chrome --type=renderer"},
                                    {13, 1, 103, "chrome", "chrome"}}
            << std::vector<std::int64_t>{10, 11, 12};
        // Process 21 started at 400, before its supposed parent 20 at 500, so its parent id must
        // mean an earlier process that had the number 20.
        QTest::newRow("a parent id reused by a newer process is no parent")
            << std::vector<Process>{{20, 1, 500, "chromedriver", ""},
                                    {21, 20, 400, "explorer.exe", ""}}
            << std::vector<std::int64_t>{20};
        QTest::newRow("unreadable names and command lines are passed over")
            << std::vector<Process>{{30, 1, 1, "", ""}, {31, 1, 1, "ChromeDriver.exe", ""}}
            << std::vector<std::int64_t>{31};
        // The quotes may enclose the whole option (40) or just its value (43), while
        // chrome_profile2 (42) is another directory. Order counts in the comparison: both browsers
        // matched by profile come first, then the child 41.
        QTest::newRow("browser on our profile, quoted, and its child")
            << std::vector<
                   Process>{{40, 1, 1, "chrome.exe",
                             "chrome.exe \"--user-data-dir=/w/chrome_profile\" --start-maximized"},
                            {41, 40, 2, "chrome.exe", "chrome.exe --type=gpu-process"},
                            {42, 1, 1, "chrome.exe",
                             "chrome.exe --user-data-dir=/w/chrome_profile2"},
                            {43, 1, 1, "chrome.exe",
                             "chrome.exe --user-data-dir=\"/w/chrome_profile\""}}
            << std::vector<std::int64_t>{40, 43, 41};
        // The name contains chromedriver and would match, but the pid is that of the running test.
        QTest::newRow("never this program, even when named so")
            << std::vector<Process>{{self, 1, 1, "chromedriver-watcher", ""}}
            << std::vector<std::int64_t>{};
    }

    void choice_from_a_table() {
        QFETCH(std::vector<Process>, table);
        QFETCH(std::vector<std::int64_t>, expected);
        QCOMPARE(browser::stale_session_pids(table, QStringLiteral("/w/chrome_profile")), expected);
    }
};

KARGOLAN_TEST_MAIN(QCoreApplication, TestProcesses)
#include "tst_processes.moc"
