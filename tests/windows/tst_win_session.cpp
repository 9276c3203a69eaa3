// PROFILE_DIR and kill_old_sessions as a Windows program, run (by CTest) from a folder named
// in Cyrillic with a space, as "C:\Users\Иван\Рабочий стол\Kargolan" is for many users.
// Processes are copies of a stand-in program started under driver-like and browser names.

#include "browser/browser_session.h"
#include "platform/platform.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

using namespace kargolan;

class TestWinSession : public QObject {
    Q_OBJECT
    QTemporaryDir bin{QDir::current().filePath(QStringLiteral("программы-XXXXXX"))};
    // Declared after bin and so destroyed before it: QProcess's destructor ends a running child,
    // which would otherwise keep its program file in bin from being deleted. The pointers keep
    // each QProcess in place when the vector grows, so a result of spawn() stays valid after the
    // next call.
    std::vector<std::unique_ptr<QProcess>> started;

    // A copy of the stand-in under name, started with args; null if it would not start. Wine
    // now and then refuses to start a copy whose previous process is still being torn down,
    // so a refused start is tried again after a moment.
    QProcess* spawn(const QString& name, const QStringList& args = {}) {
        const QString copy = bin.filePath(name);
        // Two rows use chrome.exe, so a copy made earlier is started again instead of being
        // written anew.
        if (!QFile::exists(copy))
            QFile::copy(QCoreApplication::applicationDirPath() +
                            QStringLiteral("/win_chrome_standin.exe"),
                        copy);
        // Stored before the first start, so cleanup() owns the process whichever way spawn()
        // returns.
        auto& process = *started.emplace_back(std::make_unique<QProcess>());
        // Five refusals add 5 x 500 ms, or 2.5 seconds, of pauses before null is returned.
        for (int attempt = 0; attempt < 5; ++attempt) {
            process.start(copy, args);
            if (process.waitForStarted())
                return &process;
            qWarning("could not start %s: %s", qPrintable(copy), qPrintable(process.errorString()));
            QTest::qWait(500);
        }
        return nullptr;
    }

private slots:
    // A failure here makes Qt Test skip all the cases, none of which could start a copy without
    // the folder.
    void initTestCase() { QVERIFY(bin.isValid()); }

    // Qt Test calls this after failed cases too, so a check that returns early leaves no process
    // behind. Waiting after kill() matters because a program file cannot be replaced or removed
    // while it still runs.
    void cleanup() {
        for (auto& process : started)
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        started.clear();
        // This global outlives a case, so those that need it call fix_profile_dir() themselves.
        browser::PROFILE_DIR.clear();
    }

    void profile_dir_is_in_the_cyrillic_working_folder() {
        QVERIFY2(QDir::currentPath().endsWith(QStringLiteral("/Рабочий стол/Kargolan")),
                 qPrintable(QDir::currentPath()));
        browser::fix_profile_dir();
        QCOMPARE(browser::PROFILE_DIR, QDir::toNativeSeparators(QDir::current().absoluteFilePath(
                                           QStringLiteral("chrome_profile"))));
        // The same folder through the wide file APIs that Chrome and the platform layer use.
        const std::filesystem::path profile(browser::PROFILE_DIR.toStdU16String());
        std::filesystem::create_directories(profile);
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before Qt looks for it by the same folder name.
        std::ofstream(profile / L"Local State") << "{}";
        QVERIFY(QFileInfo::exists(browser::PROFILE_DIR + QStringLiteral("\\Local State")));
        // The profile lies in the working folder, not in bin, so nothing else here would remove
        // it.
        std::filesystem::remove_all(profile);
    }

    void table_reads_cyrillic_names_and_command_lines() {
        QProcess* started_child =
            spawn(QStringLiteral("Ёлка.exe"), {QStringLiteral("--где=Рабочий стол")});
        QVERIFY(started_child);
        QProcess& child = *started_child;
        // Taken after spawn() has seen the child start, so the child must be in the table.
        const auto table = platform::list_processes();
        const auto it = std::find_if(table.begin(), table.end(), [&](const platform::Process& p) {
            return p.pid == child.processId();
        });
        QVERIFY(it != table.end());
        QCOMPARE(QString::fromStdString(it->name), QStringLiteral("Ёлка.exe"));
        QVERIFY2(
            QString::fromStdString(it->command_line).contains(QStringLiteral("--где=Рабочий стол")),
            it->command_line.c_str());
        QCOMPARE(it->parent, platform::current_pid());
    }

    // Drivers are expected to go whatever profile they name, browsers only when they name ours.
    // The last row has a name close to a driver's, with a hyphen after "chrome", and must survive.
    void kill_old_sessions_ends_drivers_and_browsers_on_the_profile_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("on_profile");
        QTest::addColumn<bool>("killed");
        QTest::newRow("chromedriver.exe") << QStringLiteral("chromedriver.exe") << false << true;
        QTest::newRow("CHROMEDRIVER.EXE") << QStringLiteral("CHROMEDRIVER.EXE") << false << true;
        QTest::newRow("ChromeDriver-131.exe")
            << QStringLiteral("ChromeDriver-131.exe") << false << true;
        QTest::newRow("chrome.exe on the profile") << QStringLiteral("chrome.exe") << true << true;
        QTest::newRow("chrome.exe elsewhere") << QStringLiteral("chrome.exe") << false << false;
        QTest::newRow("chrome-driverless.exe")
            << QStringLiteral("chrome-driverless.exe") << false << false;
    }

    void kill_old_sessions_ends_drivers_and_browsers_on_the_profile() {
        QFETCH(QString, name);
        QFETCH(bool, on_profile);
        QFETCH(bool, killed);
        browser::fix_profile_dir();
        // The other profile is ours with "2" added, as in chrome_profile2. It begins with our
        // whole path, so a plain prefix or substring match would end the wrong browser.
        const QString profile =
            on_profile ? browser::PROFILE_DIR : browser::PROFILE_DIR + QStringLiteral("2");
        QProcess* process = spawn(name, {QStringLiteral("--user-data-dir=") + profile,
                                         QStringLiteral("--start-maximized")});
        QVERIFY(process);
        // The same program under an unrelated name and with the same parent, so only name and
        // command line can tell it from the processes to be ended.
        QProcess* bystander = spawn(QStringLiteral("notepad-like.exe"));
        QVERIFY(bystander);
        browser::kill_old_sessions();
        // Gone by the time it returns, not just asked to go: a browser still ending holds the
        // profile for the next launch.
        QCOMPARE(platform::process_exists(process->processId()), !killed);
        QCOMPARE(process->waitForFinished(5000), killed);
        QVERIFY(platform::process_exists(bystander->processId()));
    }

    void profile_match_ignores_case_data() {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("command_line");
        QTest::addColumn<bool>("matches");
        const QString ours =
            QStringLiteral("C:\\Users\\Иван\\Рабочий стол\\Kargolan\\chrome_profile");
        QTest::newRow("Cyrillic folders in capitals")
            << ours
            << QStringLiteral("chrome.exe \"--user-data-dir=C:\\USERS\\ИВАН\\РАБОЧИЙ "
                              "СТОЛ\\KARGOLAN\\CHROME_PROFILE\" --start-maximized")
            << true;
        // Without quotes, the space in the folder name must not be taken for the end of the path.
        QTest::newRow("Cyrillic folders in lower case, unquoted")
            << ours
            << QStringLiteral("chrome.exe --user-data-dir=c:\\users\\иван\\рабочий "
                              "стол\\kargolan\\chrome_profile")
            << true;
        // Ё and ё lie outside the main Cyrillic run and are 80 code points apart, where А and а
        // are 32 apart, so folding by one fixed distance would miss them.
        QTest::newRow("Ё against ё")
            << QStringLiteral("D:\\Ёлка\\chrome_profile")
            << QStringLiteral("chrome.exe --user-data-dir=d:\\ёлка\\chrome_profile") << true;
        QTest::newRow("another Cyrillic user")
            << ours
            << QStringLiteral("chrome.exe --user-data-dir=C:\\Users\\Пётр\\Рабочий "
                              "стол\\Kargolan\\chrome_profile")
            << false;
        // Ignoring case must not loosen the end of the path: after chrome_profile the name goes on
        // with _СТАРЫЙ, so it is a different folder.
        QTest::newRow("a longer folder in other case is another profile")
            << ours
            << QStringLiteral("chrome.exe \"--user-data-dir=c:\\users\\иван\\рабочий "
                              "стол\\kargolan\\chrome_profile_СТАРЫЙ\"")
            << false;
    }

    void profile_match_ignores_case() {
        QFETCH(QString, profile);
        QFETCH(QString, command_line);
        QFETCH(bool, matches);
        // One invented entry with pid 4242; a matching row must return exactly that pid, any other
        // row an empty list.
        const std::vector<platform::Process> table{
            {4242, 1, 1, "chrome.exe", command_line.toStdString()}};
        QCOMPARE(browser::stale_session_pids(table, profile),
                 matches ? std::vector<std::int64_t>{4242} : std::vector<std::int64_t>{});
    }
};

KARGOLAN_TEST_MAIN(QCoreApplication, TestWinSession)
#include "tst_win_session.moc"
