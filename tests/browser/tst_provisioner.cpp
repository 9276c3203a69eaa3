// The driver provisioner against a loopback fake of the Chrome for Testing endpoints, with a
// Chrome stand-in that reports its version and ChromeDriver stand-ins in small zips.

#include "browser/browser_session.h"
#include "browser/provisioner.h"
#include "http_fake.h"
#include "platform/platform.h"
#include "test_main.h"
#include "zip_builder.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QVersionNumber>

#include <filesystem>
#include <memory>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace kargolan;

namespace {

// This machine's names in paths written with "{p}" for the platform and "{exe}" for the
// driver's file name.
const QString PLATFORM = QString::fromStdString(kargolan::platform::driver_platform());
// Works on its own copy of the text. With PLATFORM "win64", "cache/{p}-131.0.6778.108/{exe}"
// becomes "cache/win64-131.0.6778.108/chromedriver.exe". Marks such as %1 are left alone, so
// callers can still apply arg() to the result.
QString local(QString text) {
    return text.replace(QStringLiteral("{p}"), PLATFORM)
        .replace(QStringLiteral("{exe}"), PLATFORM.startsWith(u"win")
                                              ? QStringLiteral("chromedriver.exe")
                                              : QStringLiteral("chromedriver"));
}
// The byte form of local(), for entry names inside zips.
QByteArray local8(const char* text) {
    return local(QString::fromUtf8(text)).toUtf8();
}

// A copy of the stand-in program that prints says for --version.
QByteArray stand_in(const QByteArray& says) {
    // The test reads the built program as bytes and patches its text, so each copy is a real
    // executable for this system and no compiler is needed at test time.
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/version_stand_in") +
               QStringLiteral(KARGOLAN_EXE_SUFFIX));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("the version stand-in program is missing");
    QByteArray program = file.readAll();
    const QByteArray marker = "KARGOLAN-STAND-IN-SAYS:";
    // The marker is 23 bytes long. If it is not found, indexOf gives -1 and this becomes 22, which
    // the assertion below catches.
    const qsizetype at = program.indexOf(marker) + marker.size();
    Q_ASSERT(at >= marker.size() && says.size() < 130);
    // Overwrites exactly as many bytes as it inserts, so the file keeps its length and the offsets
    // inside the executable stay valid. The added zero byte ends the text, cutting off whatever
    // stood there before; an empty text therefore makes a program that names no version.
    program.replace(at, says.size() + 1, says + '\0');
    return program;
}

// Same shape as the line a real ChromeDriver prints: the name, the version, then a revision in
// brackets.
QByteArray driver_says(const QByteArray& version) {
    return stand_in("ChromeDriver " + version + " (0123abcd-refs/branch-heads/6778@{#2})");
}

// QVERIFY returns from this helper alone; the calling test goes on, though it is already marked as
// failed. An existing file at the path is replaced.
void write_executable(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closed before anyone runs it, because Linux refuses to execute a file that is still open for
    // writing.
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// Dates a folder's last change `age` back. On Windows through the API: the C++ library there
// cannot set a folder's time.
bool make_older(const QString& folder, std::chrono::minutes age) {
#ifdef Q_OS_WIN
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all, and
    // FILE_WRITE_ATTRIBUTES is the access that SetFileTime needs. Sharing everything keeps the
    // open from clashing with other users of the folder.
    const HANDLE handle =
        CreateFileW(reinterpret_cast<const wchar_t*>(folder.utf16()), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME holds its value in two 32-bit halves; the union joins them so that the subtraction
    // can borrow across.
    ULARGE_INTEGER ticks; // of 100 ns
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    // One microsecond is ten ticks: 60 minutes are 3,600,000,000 µs, or 36,000,000,000 ticks.
    ticks.QuadPart -= static_cast<ULONGLONG>(
        std::chrono::duration_cast<std::chrono::microseconds>(age).count() * 10);
    const FILETIME then{ticks.LowPart, ticks.HighPart};
    // The two null pointers leave the creation and access times unchanged; just the last write
    // time moves.
    const bool done = SetFileTime(handle, nullptr, nullptr, &then) != 0;
    CloseHandle(handle);
    return done;
#else
    std::error_code error;
    const std::filesystem::path path(folder.toStdU16String());
    // Counts back from the folder's own time, which for a folder just written to is close to now.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - age, error);
    return !error;
#endif
}

// Every file under dir with its size: what "left as it was" compares.
QStringList listing(const QString& dir) {
    // Folders and hidden entries are listed as well, so an empty folder or a ".part-" folder left
    // behind shows up as a difference.
    QStringList out;
    for (QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        it.next();
        // The part in front of the folder is cut off, leaving entries such as "/program 4096"
        // whose paths are relative to it.
        out << it.filePath().mid(dir.size()) + QLatin1Char(' ') +
                   QString::number(it.fileInfo().size());
    }
    // The iterator promises no order, so two listings can be compared only once sorted.
    out.sort();
    return out;
}

// Builds the "downloads" object of one version as the Chrome for Testing lists have it. All the
// platforms given here share one zip address, and the chrome list stays empty.
QJsonObject downloads(const QString& base, const QString& zip, const QStringList& platforms) {
    QJsonArray drivers;
    for (const QString& platform : platforms)
        drivers.append(QJsonObject{{QStringLiteral("platform"), platform},
                                   {QStringLiteral("url"), base + QStringLiteral("/zips/") + zip}});
    return {{QStringLiteral("chrome"), QJsonArray{}}, {QStringLiteral("chromedriver"), drivers}};
}

QByteArray to_json(const QJsonObject& object) {
    return QJsonDocument(object).toJson();
}

// The two lists: build 131.0.6778 with its newest patch, and known-good versions of 131.
struct Endpoints {
    QString build = QStringLiteral("131.0.6778");
    QString patch = QStringLiteral("131.0.6778.108");
    // A second platform is offered so that the entry has to be picked by its name.
    QStringList platforms{PLATFORM, QStringLiteral("mac-arm64")};
    QByteArray zip;
    // While patch_list is empty, a valid list is generated from build, patch and platforms;
    // filling it replaces the whole answer, which is how a test serves something unreadable.
    // good_list is sent as it stands.
    QByteArray patch_list, good_list;
    // Anything but 200 is given as the answer to every request, whichever address it is for.
    int status = 200;

    // Reads the fields at the time of the request, so a test can change them after the server has
    // started. The base is passed in because the download links must lead back to this same
    // server, whose address is not known beforehand.
    test::HttpResponse serve(const test::HttpRequest& request, const QString& base) const {
        if (status != 200)
            return {.status = status, .body = "nope"};
        if (request.target == "/latest-patch-versions-per-build-with-downloads.json")
            return {.content_type = "application/json",
                    .body =
                        !patch_list.isEmpty()
                            ? patch_list
                            : to_json({{QStringLiteral("builds"),
                                        QJsonObject{
                                            {build,
                                             QJsonObject{{QStringLiteral("version"), patch},
                                                         {QStringLiteral("downloads"),
                                                          downloads(base, QStringLiteral("d.zip"),
                                                                    platforms)}}}}}})};
        if (request.target == "/known-good-versions-with-downloads.json")
            return {.content_type = "application/json", .body = good_list};
        if (request.target == "/zips/d.zip")
            return {.content_type = "application/zip", .body = zip};
        // An address outside these three gets a 404, so a request that nobody expected does not
        // pass for a download.
        return {.status = 404, .body = "not found"};
    }
};

} // namespace

class TestProvisioner : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<test::HttpFake> cft;
    Endpoints endpoints;
    browser::ProvisionOptions options;

    QString path(const QString& name) const { return dir->filePath(name); }

    // Chrome tells its version when asked on Linux; on Windows its install folder holds one
    // folder named after it.
    void write_chrome(const char* version) {
        // The whole folder goes first, so that exactly one version folder is left after a change
        // of version. On the first call there is nothing to remove, which also counts as success.
        QVERIFY(QDir(path(QStringLiteral("chrome"))).removeRecursively());
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("chrome/") + QLatin1String(version)));
        write_executable(
            path(QStringLiteral("chrome/chrome") + QStringLiteral(KARGOLAN_EXE_SUFFIX)),
            stand_in(QByteArray("Google Chrome ") + version));
    }

private slots:
    void init() {
        // Replacing the pointer destroys the previous QTemporaryDir, which deletes the tree of the
        // test before.
        dir = std::make_unique<QTemporaryDir>();
        // The cache starts with a driver of major version 120. It cannot serve Chrome 131, so
        // without further setup a test has to download.
        QVERIFY(QDir(dir->path()).mkpath(local(QStringLiteral("cache/{p}-120.0.6099.109"))));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("program")));
        write_chrome("131.0.6778.85");
        write_executable(path(local(QStringLiteral("cache/{p}-120.0.6099.109/{exe}"))),
                         driver_says("120.0.6099.109"));
        endpoints = {};
        // The licence file comes first in the archive, so the driver has to be found by its name
        // and not by its position.
        endpoints.zip =
            test::make_zip({{local8("chromedriver-{p}/LICENSE.chromedriver"), "licence"},
                            {local8("chromedriver-{p}/{exe}"), driver_says("131.0.6778.108")}});
        // The lambda looks up cft and endpoints when a request arrives. By then the assignment is
        // complete, and changes made by the test are seen.
        cft = std::make_unique<test::HttpFake>([this](const test::HttpRequest& r) {
            return endpoints.serve(r, cft->url().toString());
        });
        options = {};
        options.endpoints = cft->url().toString();
        options.cache_dir = path(QStringLiteral("cache"));
        options.chrome_path =
            path(QStringLiteral("chrome/chrome") + QStringLiteral(KARGOLAN_EXE_SUFFIX));
        options.program_dir = path(QStringLiteral("program"));
        options.search_path = false; // this machine's own chromedriver would answer
        // Kept short for the rows that end in a failure; the test that holds the cache folder's
        // name raises it to ten seconds.
        options.settle_within = std::chrono::milliseconds(300);
    }

    void downloads_the_newest_patch_of_the_build_once() {
        // Big enough for a size of one decimal to show: about 1.4 MiB, stored.
        endpoints.zip =
            test::make_zip({{local8("chromedriver-{p}/{exe}"), driver_says("131.0.6778.108")},
                            {local8("chromedriver-{p}/padding"), QByteArray(1500000, 'p'), false}});
        // Collects the progress lines, which are compared below in both number and wording.
        QStringList told;
        options.progress = [&](const QString& line) {
            told << line;
        };
        const browser::ProvisionedDriver found = browser::provision_driver(options);
        QCOMPARE(told.size(), 2);
        // The size is shown with a decimal comma, and the two groups catch the digits on either
        // side of it.
        static const QRegularExpression announced(QStringLiteral(
            R"(^🚀 Скачиваю ChromeDriver 131\.0\.6778\.108 для Chrome 131\.0\.6778\.85 \((\d+),(\d) МБ\)\.\.\.$)"));
        const QRegularExpressionMatch size = announced.match(told[0]);
        QVERIFY2(size.hasMatch(), qPrintable(told[0]));
        // Puts the number together again: "1,4" gives 1 + 4 / 10 = 1.4.
        const double megabytes = size.captured(1).toInt() + size.captured(2).toInt() / 10.0;
        // Rounding to one decimal can be off by 0.05; the extra 0.001 covers floating-point error.
        // For the padding alone, 1500000 / 1048576 is 1.43, so showing 1,4 is off by 0.03.
        QVERIFY2(qAbs(megabytes - endpoints.zip.size() / (1024.0 * 1024.0)) < 0.051,
                 qPrintable(told[0]));
        QCOMPARE(told[1], QStringLiteral("🚀 ChromeDriver 131.0.6778.108 скачан и готов"));
        QCOMPARE(found.chrome, QDir::toNativeSeparators(options.chrome_path));
        const QString driver = found.driver;
        QCOMPARE(driver, path(local(QStringLiteral("cache/{p}-131.0.6778.108/{exe}"))));
        QVERIFY(QFileInfo(driver).isExecutable());
        QCOMPARE(browser::driver_version(driver), QStringLiteral("131.0.6778.108"));
        QCOMPARE(listing(path(local(QStringLiteral("cache/{p}-131.0.6778.108")))).size(),
                 1); // nothing else unpacked
        // Forgets the requests so far, so that the count below belongs to the second call alone:
        // it must find the cached driver without asking the server, not even for the version list.
        cft->clear();
        QCOMPARE(browser::provision_driver(options).driver, driver);
        QCOMPARE(cft->requests().size(), 0);
        QCOMPARE(told.size(), 2); // nothing to tell without a download
    }

    // As the worker calls it: on a thread of its own that runs no event loop.
    void downloads_from_a_thread_without_event_loop() {
        // Qt reports misuse such as timers or sockets on the wrong thread as warnings and carries
        // on, so any warning at all fails this test.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QString driver, failure;
        // An exception that left the thread's function would end the whole program, so its text is
        // carried out in a variable.
        std::unique_ptr<QThread> worker(QThread::create([&] {
            try {
                driver = browser::provision_driver(options).driver;
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
        }));
        worker->start();
        // Waits without running an event loop here either, and gives up after 60 seconds.
        QVERIFY(worker->wait(QDeadlineTimer(60000)));
        // Checked before the path, so that a failed run shows its cause and not just an empty
        // driver name.
        QCOMPARE(failure, QString());
        QCOMPARE(driver, path(local(QStringLiteral("cache/{p}-131.0.6778.108/{exe}"))));
    }

    void falls_back_to_the_newest_known_good_of_the_major() {
        // Chrome is 131.0.6778.85, so a patch list that knows just build 131.0.6700 has nothing
        // for it and the known-good list must be consulted.
        endpoints.build = QStringLiteral("131.0.6700");
        const QString base = cft->url().toString();
        QJsonArray versions;
        // Of these, 131.0.6801.2 must win: 131.0.6778.33 is older, 131.0.6900.1 is newer but
        // offered for win32 alone, and 132.0.6834.6 has another major version.
        for (const auto& [version, platforms] : QList<QPair<QString, QStringList>>{
                 {QStringLiteral("131.0.6778.33"), {PLATFORM}},
                 {QStringLiteral("131.0.6801.2"), {PLATFORM}},
                 {QStringLiteral("131.0.6900.1"), {QStringLiteral("win32")}},
                 {QStringLiteral("132.0.6834.6"), {PLATFORM}}})
            versions.append(QJsonObject{{QStringLiteral("version"), version},
                                        {QStringLiteral("downloads"),
                                         downloads(base, QStringLiteral("d.zip"), platforms)}});
        endpoints.good_list = to_json({{QStringLiteral("versions"), versions}});
        endpoints.zip = test::make_zip(
            {{local8("chromedriver-{p}/{exe}"), driver_says("131.0.6801.2"), false}});
        QCOMPARE(browser::provision_driver(options).driver,
                 path(local(QStringLiteral("cache/{p}-131.0.6801.2/{exe}"))));
    }

    void windows_takes_chromedriver_exe_for_win64() {
        options.platform = QStringLiteral("win64");
        endpoints.platforms = {QStringLiteral("win32"), QStringLiteral("win64")};
        endpoints.zip = test::make_zip(
            {{"chromedriver-win64/chromedriver.exe", driver_says("131.0.6778.108")}});
        QCOMPARE(browser::provision_driver(options).driver,
                 path(QStringLiteral("cache/win64-131.0.6778.108/chromedriver.exe")));
        // The last request is for the zip: once it has arrived, nothing more is asked of the site.
        QCOMPARE(cft->requests().last().target, QByteArray("/zips/d.zip"));
    }

    void uses_a_local_driver_closest_to_chrome_data() {
        QTest::addColumn<QString>("beside_program"); // version of a chromedriver there, if any
        QTest::addColumn<QStringList>("cached");     // versions of more in the cache
        QTest::addColumn<QString>("expected");       // relative path, "download" for none
        QTest::newRow("beside the program") << "131.0.6778.85" << QStringList() << "program/{exe}";
        QTest::newRow("same major is enough") << "131.0.6000.1" << QStringList() << "program/{exe}";
        QTest::newRow("cached one of the same build is closer")
            << "131.0.6000.1" << QStringList{QStringLiteral("131.0.6778.69")}
            << "cache/{p}-131.0.6778.69/{exe}";
        // As text, "69" would come after "108".
        QTest::newRow("the newest of two equally close, by number")
            << "130.0.6723.116"
            << QStringList{QStringLiteral("131.0.6778.69"), QStringLiteral("131.0.6778.108")}
            << "cache/{p}-131.0.6778.108/{exe}";
        QTest::newRow("another major is no use") << "130.0.6723.116" << QStringList() << "download";
    }

    void uses_a_local_driver_closest_to_chrome() {
        QFETCH(QString, beside_program);
        QFETCH(QStringList, cached);
        QFETCH(QString, expected);
        write_executable(path(local(QStringLiteral("program/{exe}"))),
                         driver_says(beside_program.toUtf8()));
        for (const QString& version : cached) {
            QVERIFY(QDir(path(QStringLiteral("cache")))
                        .mkpath(local(QStringLiteral("{p}-")) + version));
            write_executable(path(local(QStringLiteral("cache/{p}-%1/{exe}")).arg(version)),
                             driver_says(version.toUtf8()));
        }
        const QString driver = browser::provision_driver(options).driver;
        if (expected == u"download") {
            QCOMPARE(driver, path(local(QStringLiteral("cache/{p}-131.0.6778.108/{exe}"))));
        } else {
            QCOMPARE(driver, path(local(expected)));
            QCOMPARE(cft->requests().size(), 0);
        }
    }

    // The browser whose version the driver was matched to is the one the session asks for,
    // and the switches stay as they were.
    void the_session_starts_the_checked_chrome() {
        const QString record = QStringLiteral(FAKE_DRIVER_DIR "/new_session.json");
        // The fake driver writes this file when a session is opened. Removing an old one makes
        // sure that the record read below comes from this run.
        QFile::remove(record);
        // The fake driver reports version 131.0.6778.108, which matches the major version of
        // Chrome 131.0.6778.85, so it is taken from here.
        options.program_dir = QStringLiteral(FAKE_DRIVER_DIR);
        browser::LaunchOptions launch;
        launch.provision = options;
        // This is a shared variable outside the fixture, so init() does not reset it; it is set
        // before the session starts and cleared at the end of the test.
        browser::PROFILE_DIR = path(QStringLiteral("chrome_profile"));
        auto driver = browser::create_driver(launch);
        driver->quit();
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Follows the nesting of a WebDriver New Session request. A missing level gives an empty
        // object, so a wrong request fails the comparisons below and does not crash.
        const QJsonObject chrome = QJsonDocument::fromJson(file.readAll())
                                       .object()
                                       .value(u"capabilities")
                                       .toObject()
                                       .value(u"alwaysMatch")
                                       .toObject()
                                       .value(u"goog:chromeOptions")
                                       .toObject();
        QCOMPARE(chrome.value(u"binary").toString(), QDir::toNativeSeparators(options.chrome_path));
        QStringList switches{QStringLiteral("--start-maximized"),
                             QStringLiteral("--user-data-dir=") + browser::PROFILE_DIR};
        if (platform::running_as_root())
            switches.append(QStringLiteral("--no-sandbox"));
        // Compares the whole list, so an extra switch or another order fails too.
        QCOMPARE(chrome.value(u"args").toArray(), QJsonArray::fromStringList(switches));
        QCOMPARE(cft->requests().size(), 0);
        browser::PROFILE_DIR.clear();
    }

    // What the log says for each failure: Russian, the cause, and for a download the Chrome it
    // is for and what helps.
    void bad_input_leaves_the_cache_as_it_was_data() {
        QTest::addColumn<QString>("change");
        // Fragments that must all occur in the one error message.
        QTest::addColumn<QStringList>("says");
        // Start of the message for a failure while fetching or unpacking; it names the full
        // version of Chrome.
        const QString fail =
            QStringLiteral("Не удалось скачать ChromeDriver для Chrome 131.0.6778.85: ");
        const QString site = QStringLiteral(
            "Нужен доступ в интернет (напрямую или через прокси) к 127.0.0.1, либо положите ");
        const QString beside = local(QStringLiteral("{exe} версии 131 рядом с kargolan"));
        // Start of the message when the file was fetched and unpacked but then did not run as it
        // should, so it names both versions.
        const QString fresh =
            QStringLiteral("Скачанный ChromeDriver 131.0.6778.108 для Chrome 131.0.6778.85 ");
        QTest::newRow("endpoint answers 503")
            << "503"
            << QStringList{fail + QStringLiteral("сайт загрузки ответил ошибкой (HTTP 503). ") +
                               site,
                           beside};
        // The text stops at the opening bracket because what follows depends on the system.
        QTest::newRow("endpoint refuses the connection")
            << "unreachable"
            << QStringList{fail + QStringLiteral("сайт загрузки отказал в соединении ("), site,
                           beside};
        QTest::newRow("list is not JSON")
            << "not json"
            << QStringList{fail + QStringLiteral("список версий на сайте загрузки не читается"),
                           site};
        // Whatever the row's key says, the change it selects offers two mac platforms, so neither
        // Linux nor Windows finds its own.
        QTest::newRow("no download for our platform")
            << "win64 only"
            << QStringList{
                   fail +
                   local(QStringLiteral(
                       "на сайте загрузки нет ChromeDriver этой версии под {p}. Положите ")) +
                   beside};
        // The patch list holds just 130.0.6723 here and the known-good list is empty, so both
        // lookups come up with nothing.
        QTest::newRow("neither our build nor our major")
            << "other build"
            << QStringList{fail + QStringLiteral("на сайте загрузки нет ChromeDriver"), beside};
        QTest::newRow("corrupt zip")
            << "corrupt"
            << QStringList{fail + QStringLiteral("архив ChromeDriver повреждён"), site};
        // The last 40 bytes are cut off. A zip ends with a 22-byte record that locates its
        // directory, so that record is gone while the start of the file still looks like a zip.
        QTest::newRow("truncated zip")
            << "truncated" << QStringList{fail, QStringLiteral("повреждён")};
        QTest::newRow("zip without chromedriver")
            << "no driver" << QStringList{fail, QStringLiteral("нет файла chromedriver")};
        // The name has two steps up: the first cancels the chromedriver folder and the second
        // leaves the folder being unpacked into.
        QTest::newRow("entry climbing out with ../")
            << "climbs" << QStringList{fail, QStringLiteral("за пределы")};
        QTest::newRow("download is no program")
            << "no program"
            << QStringList{fresh + QStringLiteral("не запускается: файл не является программой ("),
                           QStringLiteral("в исключения антивируса")};
        QTest::newRow("download tells no version")
            << "silent"
            << QStringList{fresh + QStringLiteral("запустился, но не сообщил свою версию")};
        // The zip is sound and its program runs; what is wrong is that it reports patch 33 when
        // 108 was asked for.
        QTest::newRow("binary reports another version")
            << "mismatch"
            << QStringList{QStringLiteral("сообщает версию «131.0.6778.33» вместо 131.0.6778.108")};
        // Chrome for Testing offers drivers from version 115 on, so the advice here is to supply
        // one by hand.
        QTest::newRow("Chrome older than 115")
            << "old chrome"
            << QStringList{QStringLiteral("Chrome 114.0.5735.90 старее 115-й версии"),
                           local(QStringLiteral("положите {exe} версии 114 рядом с kargolan"))};
        QTest::newRow("Chrome not there")
            << "no chrome" << QStringList{QStringLiteral("Не удалось узнать версию Chrome")};
    }

    void bad_input_leaves_the_cache_as_it_was() {
        QFETCH(QString, change);
        QFETCH(QStringList, says);
        const QByteArray driver = driver_says("131.0.6778.108");
        // A valid but empty list, so that a row which falls back to it gets "nothing found" and
        // not an unreadable answer.
        endpoints.good_list = to_json({{QStringLiteral("versions"), QJsonArray{}}});
        if (change == u"503")
            endpoints.status = 503;
        else if (change == u"not json")
            endpoints.patch_list = "<html>blocked</html>";
        else if (change == u"no program")
            endpoints.zip = test::make_zip({{local8("chromedriver-{p}/{exe}"), "just text\n"}});
        else if (change == u"silent")
            endpoints.zip = test::make_zip({{local8("chromedriver-{p}/{exe}"), stand_in("")}});
        else if (change == u"unreachable")
            options.endpoints = QStringLiteral("http://127.0.0.1:1");
        else if (change == u"win64 only")
            endpoints.platforms = {QStringLiteral("mac-x64"), QStringLiteral("mac-arm64")};
        else if (change == u"other build")
            endpoints.build = QStringLiteral("130.0.6723");
        else if (change == u"corrupt")
            endpoints.zip = QByteArray(4096, 'x');
        else if (change == u"truncated")
            endpoints.zip.chop(40);
        else if (change == u"no driver")
            endpoints.zip =
                test::make_zip({{local8("chromedriver-{p}/LICENSE.chromedriver"), "licence"}});
        else if (change == u"climbs")
            endpoints.zip = test::make_zip({{local8("chromedriver-{p}/../../{exe}"), driver}});
        else if (change == u"mismatch")
            endpoints.zip =
                test::make_zip({{local8("chromedriver-{p}/{exe}"), driver_says("131.0.6778.33")}});
        else if (change == u"old chrome")
            write_chrome("114.0.5735.90");
        else if (change == u"no chrome")
            options.chrome_path = path(QStringLiteral("no-such-chrome"));
        // Taken after the change is applied, since a row may rewrite the Chrome folder itself.
        const QStringList before = listing(dir->path());
        try {
            browser::provision_driver(options);
            QFAIL("bad input gave a driver");
        } catch (const std::runtime_error& error) {
            const QString text = QString::fromUtf8(error.what());
            // Looks for three separate runs of Cyrillic letters, each followed by something else,
            // as in "Не удалось скачать ". An untranslated system or library message does not
            // match.
            static const QRegularExpression russian(QStringLiteral("^[^а-яё]*([а-яё]+[^а-яё]+){3}"),
                                                    QRegularExpression::CaseInsensitiveOption);
            QVERIFY2(russian.match(text).hasMatch(), error.what());
            for (const QString& part : says)
                QVERIFY2(text.contains(part), error.what());
        }
        // Covers the whole tree, so neither a half-unpacked folder nor a file that climbed out
        // into a neighbouring folder goes unnoticed.
        QCOMPARE(listing(dir->path()), before);
    }

    // Chrome updates now and then; a start may be cut short while it unpacks a download. The
    // cache keeps what a recent Chrome may need and never the driver it hands out.
    void cache_holds_no_leftovers_and_two_drivers_data() {
        QTest::addColumn<QStringList>("cached");  // besides 120.0.6099.109 from init
        QTest::addColumn<QStringList>("chromes"); // started with, in this order
        QTest::addColumn<QStringList>("kept");    // the cache's folders at the end
        QTest::newRow("three Chrome versions in turn")
            << QStringList{}
            << QStringList{QStringLiteral("129.0.6668.58"), QStringLiteral("130.0.6723.58"),
                           QStringLiteral("131.0.6778.85")}
            << QStringList{QStringLiteral("{p}-130.0.6723.150"),
                           QStringLiteral("{p}-131.0.6778.150")};
        QTest::newRow("a cached driver serves, no download")
            << QStringList{QStringLiteral("129.0.6668.100"), QStringLiteral("130.0.6723.116"),
                           QStringLiteral("131.0.6778.69")}
            << QStringList{QStringLiteral("131.0.6778.85")}
            << QStringList{QStringLiteral("{p}-130.0.6723.116"),
                           QStringLiteral("{p}-131.0.6778.69")};
        QTest::newRow("versions are numbers: 100 is newer than 99")
            << QStringList{QStringLiteral("99.0.4844.51"), QStringLiteral("100.0.4896.60")}
            << QStringList{QStringLiteral("131.0.6778.85")}
            << QStringList{QStringLiteral("{p}-120.0.6099.109"),
                           QStringLiteral("{p}-131.0.6778.150")};
        QTest::newRow("the driver in use is older than the newest two")
            << QStringList{QStringLiteral("132.0.6834.6"), QStringLiteral("133.0.6943.16")}
            << QStringList{QStringLiteral("131.0.6778.85")}
            << QStringList{QStringLiteral("{p}-131.0.6778.150"), QStringLiteral("{p}-132.0.6834.6"),
                           QStringLiteral("{p}-133.0.6943.16")};
    }

    void cache_holds_no_leftovers_and_two_drivers() {
        QFETCH(QStringList, cached);
        QFETCH(QStringList, chromes);
        QFETCH(QStringList, kept);
        const QDir cache(path(QStringLiteral("cache")));
        for (const QString& version : cached) {
            QVERIFY(cache.mkpath(local(QStringLiteral("{p}-")) + version));
            write_executable(cache.filePath(local(QStringLiteral("{p}-%1/{exe}")).arg(version)),
                             driver_says(version.toUtf8()));
        }
        // A first start cut short while it unpacked, an hour ago, and one unpacking right now.
        const auto part = [&](const QString& name, std::chrono::minutes age) {
            QVERIFY(cache.mkpath(name));
            QFile half(cache.filePath(name + local(QStringLiteral("/{exe}"))));
            QVERIFY(half.open(QIODevice::WriteOnly));
            // The first 1000 bytes stand for a program whose unpacking was interrupted.
            half.write(driver_says("131.0.6778.108").left(1000));
            half.close();
            // Has to come last, because creating the file inside sets the folder's time to now.
            QVERIFY(make_older(cache.filePath(name), age));
        };
        // Expected to be gone at the end: nothing can still be working on it after an hour.
        part(QStringLiteral(".part-Cut1hr"), std::chrono::minutes(60));
        part(QStringLiteral(".part-NowAbc"), std::chrono::minutes(0));

        for (const QString& chrome : chromes) {
            write_chrome(chrome.toLatin1().constData());
            const QVersionNumber version = QVersionNumber::fromString(chrome);
            // Takes the first three parts, so Chrome 129.0.6668.58 gives build 129.0.6668 and,
            // below, driver 129.0.6668.150.
            endpoints.build = QStringLiteral("%1.%2.%3")
                                  .arg(version.majorVersion())
                                  .arg(version.minorVersion())
                                  .arg(version.microVersion());
            endpoints.patch = endpoints.build + QStringLiteral(".150");
            // The program must report the very version that the list promises, or the download
            // would be rejected as a mismatch.
            endpoints.zip = test::make_zip(
                {{local8("chromedriver-{p}/{exe}"), driver_says(endpoints.patch.toUtf8())}});
            const QString driver = browser::provision_driver(options).driver;
            // Checked after each start and not just at the end, so a clean-up that removed the
            // driver in use would be caught at once.
            const QString serves = browser::driver_version(driver); // the one handed out is there
            QVERIFY2(QVersionNumber::fromString(serves).majorVersion() == version.majorVersion(),
                     qPrintable(driver + QLatin1Char(' ') + serves));
        }
        QStringList expected{QStringLiteral(".part-NowAbc")}; // may be another start's download
        for (const QString& folder : kept)
            expected << local(folder);
        // Hidden entries are included because a leading dot hides the ".part-" folders on Linux.
        // Sorting by name puts the dot first and then the versions in rising order, as the rows
        // list them.
        QCOMPARE(
            cache.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
            expected);
    }

    // Chrome's version is read from a driver's folder name, and only the driver that this
    // names as the closest is run to confirm it; the others would each cost a start.
    void only_the_closest_cached_driver_is_run() {
#ifdef Q_OS_WIN
        QSKIP("the drivers that tell when they run are shell scripts");
#else
        const QString asked = path(QStringLiteral("asked"));
        // Writes a driver that appends its own path to the "asked" file before it prints its
        // version, so running it leaves a trace.
        const auto telling = [&](const char* version) {
            const QString folder =
                path(local(QStringLiteral("cache/{p}-")) + QLatin1String(version));
            QVERIFY(QDir().mkpath(folder));
            write_executable(folder + local(QStringLiteral("/{exe}")),
                             QByteArray("#!/bin/sh\necho \"$0\" >> '") + asked.toUtf8() +
                                 "'\necho 'ChromeDriver " + version + " (0123abcd)'\n");
        };
        telling("120.0.6099.109"); // in place of init's
        telling("130.0.6723.116");
        telling("132.0.6834.6");
        const QString closest = path(local(QStringLiteral("cache/{p}-131.0.6778.69")));
        QVERIFY(QDir().mkpath(closest));
        write_executable(closest + local(QStringLiteral("/{exe}")), driver_says("131.0.6778.69"));

        QCOMPARE(browser::provision_driver(options).driver,
                 closest + local(QStringLiteral("/{exe}")));
        QCOMPARE(cft->requests().size(), 0);
        QVERIFY2(!QFile::exists(asked), "another cached driver was run");
#endif
    }

    // As an antivirus holds the fresh driver's folder for a moment: here a file holds the name
    // that the folder is moved to, from before the download until well after it is unpacked.
    void move_into_the_cache_is_retried_while_the_name_is_held() {
        // Must outlast the 700 ms for which the name stays taken after unpacking begins.
        options.settle_within = std::chrono::seconds(10);
        const QString target = path(local(QStringLiteral("cache/{p}-131.0.6778.108")));
        // A folder cannot be renamed onto an existing file, so the move fails for as long as this
        // file exists.
        QFile holder(target);
        QVERIFY(holder.open(QIODevice::WriteOnly));
        holder.close();
        const std::filesystem::path cache(path(QStringLiteral("cache")).toStdU16String());
        const std::filesystem::path held(target.toStdU16String());
        // Waits for a ".part-" folder, the sign that unpacking has begun, then holds the name for
        // a while longer before freeing it. The paths are captured by value, so the thread shares
        // no variables with the test.
        std::thread release([cache, held] {
            const auto unpacking = [&] {
                std::error_code error;
                // With an error code given, a folder that cannot be read yields an empty range and
                // no exception on this thread.
                for (const auto& entry : std::filesystem::directory_iterator(cache, error))
                    if (entry.path().filename().u8string().starts_with(u8".part-"))
                        return true;
                return false;
            };
            // Gives up after 1000 rounds of 10 ms, about ten seconds, so the thread ends even if
            // no download ever starts.
            for (int i = 0; i < 1000 && !unpacking(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            std::error_code error;
            std::filesystem::remove(held, error);
        });
        QString driver, failure;
        // An exception must not skip the join below: destroying a thread that is still joinable
        // ends the program.
        try {
            driver = browser::provision_driver(options).driver;
        } catch (const std::runtime_error& error) {
            failure = QString::fromUtf8(error.what());
        }
        // Joined before the checks, since a failed QCOMPARE returns from the function at once.
        release.join();
        QCOMPARE(failure, QString());
        QCOMPARE(driver, target + local(QStringLiteral("/{exe}")));
        QCOMPARE(browser::driver_version(driver), QStringLiteral("131.0.6778.108"));
    }

#ifndef Q_OS_WIN
    // As an antivirus holds a new .exe for a moment: here the system refuses the file while it
    // has no execute permission or is still open for writing.
    void fresh_driver_refused_for_a_moment_data() {
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not executable yet") << "mode"
                                            << "доступ к файлу запрещён (";
        QTest::newRow("still open for writing") << "writer"
                                                << "файл занят другой программой (";
    }

    void fresh_driver_refused_for_a_moment() {
        QFETCH(QString, hold);
        QFETCH(QString, reason);
        const QString driver = path(QStringLiteral("fresh"));
        write_executable(driver, driver_says("131.0.6778.108"));
        QFile writer(driver);
        // Removes the execute permission in one case; in the other it keeps a handle open for
        // writing. ReadWrite leaves the content in place, where WriteOnly alone would empty the
        // file.
        if (hold == u"mode")
            QVERIFY(QFile::setPermissions(driver, QFile::ReadOwner | QFile::WriteOwner));
        else
            QVERIFY(writer.open(QIODevice::ReadWrite));

        // Nothing lifts the hold during these 300 ms, so this call must give up and report the
        // reason.
        const browser::FirstRun refused =
            browser::run_fresh_driver(driver, std::chrono::milliseconds(300));
        QVERIFY(!refused.started);
        QVERIFY2(refused.refusal.startsWith(reason), qPrintable(refused.refusal));

        // Lifts the hold 700 ms from now, while the second call below is already trying; its limit
        // of ten seconds leaves plenty of room.
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            if (hold == u"mode")
                QFile::setPermissions(driver,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            else
                writer.close();
        });
        QElapsedTimer clock;
        clock.start();
        const browser::FirstRun run = browser::run_fresh_driver(driver, std::chrono::seconds(10));
        // The thread uses local variables of this test by reference, so it has to finish before a
        // failed check can return.
        release.join();
        QVERIFY2(run.started, qPrintable(run.refusal));
        QCOMPARE(run.version, QStringLiteral("131.0.6778.108"));
        // Shows that the call really waited. The thread starts slightly before the clock, so a
        // little less than 700 ms may be measured, and 600 allows for that.
        QCOMPARE_GE(clock.elapsed(), 600);
    }
#endif
};

KARGOLAN_TEST_MAIN(QCoreApplication, TestProvisioner)
#include "tst_provisioner.moc"
