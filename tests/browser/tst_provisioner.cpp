// The driver provisioner against a loopback fake of the Chrome for Testing endpoints, with a
// Chrome stand-in that reports its version and ChromeDriver stand-ins in small zips.

#include "browser/browser_session.h"
#include "browser/provisioner.h"
#include "http_fake.h"
#include "platform/platform.h"
#include "zip_builder.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using namespace kargolan;

namespace {

// This machine's names in paths written with "{p}" for the platform and "{exe}" for the
// driver's file name.
const QString PLATFORM = QString::fromStdString(kargolan::platform::driver_platform());
QString local(QString text) {
    return text.replace(QStringLiteral("{p}"), PLATFORM)
        .replace(QStringLiteral("{exe}"), PLATFORM.startsWith(u"win")
                                              ? QStringLiteral("chromedriver.exe")
                                              : QStringLiteral("chromedriver"));
}
QByteArray local8(const char* text) {
    return local(QString::fromUtf8(text)).toUtf8();
}

// A copy of the stand-in program that prints says for --version.
QByteArray stand_in(const QByteArray& says) {
    QFile file(QCoreApplication::applicationDirPath() + QStringLiteral("/version_stand_in") +
               QStringLiteral(KARGOLAN_EXE_SUFFIX));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("the version stand-in program is missing");
    QByteArray program = file.readAll();
    const QByteArray marker = "KARGOLAN-STAND-IN-SAYS:";
    const qsizetype at = program.indexOf(marker) + marker.size();
    Q_ASSERT(at >= marker.size() && says.size() < 130);
    program.replace(at, says.size() + 1, says + '\0');
    return program;
}

QByteArray driver_says(const QByteArray& version) {
    return stand_in("ChromeDriver " + version + " (0123abcd-refs/branch-heads/6778@{#2})");
}

void write_executable(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
}

// Every file under dir with its size: what "left as it was" compares.
QStringList listing(const QString& dir) {
    QStringList out;
    for (QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        it.next();
        out << it.filePath().mid(dir.size()) + QLatin1Char(' ') +
                   QString::number(it.fileInfo().size());
    }
    out.sort();
    return out;
}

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
    QStringList platforms{PLATFORM, QStringLiteral("mac-arm64")};
    QByteArray zip;
    QByteArray patch_list, good_list;
    int status = 200;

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
        QVERIFY(QDir(path(QStringLiteral("chrome"))).removeRecursively());
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("chrome/") + QLatin1String(version)));
        write_executable(
            path(QStringLiteral("chrome/chrome") + QStringLiteral(KARGOLAN_EXE_SUFFIX)),
            stand_in(QByteArray("Google Chrome ") + version));
    }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir(dir->path()).mkpath(local(QStringLiteral("cache/{p}-120.0.6099.109"))));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("program")));
        write_chrome("131.0.6778.85");
        write_executable(path(local(QStringLiteral("cache/{p}-120.0.6099.109/{exe}"))),
                         driver_says("120.0.6099.109"));
        endpoints = {};
        endpoints.zip =
            test::make_zip({{local8("chromedriver-{p}/LICENSE.chromedriver"), "licence"},
                            {local8("chromedriver-{p}/{exe}"), driver_says("131.0.6778.108")}});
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
    }

    void downloads_the_newest_patch_of_the_build_once() {
        const browser::ProvisionedDriver found = browser::provision_driver(options);
        QCOMPARE(found.chrome, QDir::toNativeSeparators(options.chrome_path));
        const QString driver = found.driver;
        QCOMPARE(driver, path(local(QStringLiteral("cache/{p}-131.0.6778.108/{exe}"))));
        QVERIFY(QFileInfo(driver).isExecutable());
        QCOMPARE(browser::driver_version(driver), QStringLiteral("131.0.6778.108"));
        QCOMPARE(listing(path(local(QStringLiteral("cache/{p}-131.0.6778.108")))).size(),
                 1); // nothing else unpacked
        cft->clear();
        QCOMPARE(browser::provision_driver(options).driver, driver);
        QCOMPARE(cft->requests().size(), 0);
    }

    // As the worker calls it: on a thread of its own that runs no event loop.
    void downloads_from_a_thread_without_event_loop() {
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        QString driver, failure;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            try {
                driver = browser::provision_driver(options).driver;
            } catch (const std::exception& error) {
                failure = QString::fromUtf8(error.what());
            }
        }));
        worker->start();
        QVERIFY(worker->wait(QDeadlineTimer(60000)));
        QCOMPARE(failure, QString());
        QCOMPARE(driver, path(local(QStringLiteral("cache/{p}-131.0.6778.108/{exe}"))));
    }

    void falls_back_to_the_newest_known_good_of_the_major() {
        endpoints.build = QStringLiteral("131.0.6700");
        const QString base = cft->url().toString();
        QJsonArray versions;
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
        QCOMPARE(cft->requests().last().target, QByteArray("/zips/d.zip"));
    }

    void uses_a_local_driver_closest_to_chrome_data() {
        QTest::addColumn<QString>("beside_program"); // version of a chromedriver there, if any
        QTest::addColumn<QString>("cached");         // version of one more in the cache, if any
        QTest::addColumn<QString>("expected");       // relative path, "download" for none
        QTest::newRow("beside the program") << "131.0.6778.85"
                                            << ""
                                            << "program/{exe}";
        QTest::newRow("same major is enough") << "131.0.6000.1"
                                              << ""
                                              << "program/{exe}";
        QTest::newRow("cached one of the same build is closer") << "131.0.6000.1"
                                                                << "131.0.6778.69"
                                                                << "cache/{p}-131.0.6778.69/{exe}";
        QTest::newRow("another major is no use") << "130.0.6723.116"
                                                 << ""
                                                 << "download";
    }

    void uses_a_local_driver_closest_to_chrome() {
        QFETCH(QString, beside_program);
        QFETCH(QString, cached);
        QFETCH(QString, expected);
        write_executable(path(local(QStringLiteral("program/{exe}"))),
                         driver_says(beside_program.toUtf8()));
        if (!cached.isEmpty()) {
            QVERIFY(
                QDir(path(QStringLiteral("cache"))).mkpath(local(QStringLiteral("{p}-")) + cached));
            write_executable(path(local(QStringLiteral("cache/{p}-%1/{exe}")).arg(cached)),
                             driver_says(cached.toUtf8()));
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
        QFile::remove(record);
        options.program_dir = QStringLiteral(FAKE_DRIVER_DIR);
        browser::LaunchOptions launch;
        launch.provision = options;
        browser::PROFILE_DIR = path(QStringLiteral("chrome_profile"));
        auto driver = browser::create_driver(launch);
        driver->quit();
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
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
        QCOMPARE(chrome.value(u"args").toArray(), QJsonArray::fromStringList(switches));
        QCOMPARE(cft->requests().size(), 0);
        browser::PROFILE_DIR.clear();
    }

    void bad_input_leaves_the_cache_as_it_was_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("message");
        QTest::newRow("endpoint answers 404") << "404"
                                              << "HTTP 404";
        QTest::newRow("endpoint unreachable") << "unreachable"
                                              << "Не удалось скачать";
        QTest::newRow("no download for our platform")
            << "win64 only"
            << local(QStringLiteral("Нет ChromeDriver для Chrome 131.0.6778.85 под {p}"));
        QTest::newRow("neither our build nor our major")
            << "other build"
            << "Нет ChromeDriver для Chrome 131.0.6778.85";
        QTest::newRow("corrupt zip") << "corrupt"
                                     << "повреждён";
        QTest::newRow("truncated zip") << "truncated"
                                       << "повреждён";
        QTest::newRow("zip without chromedriver") << "no driver"
                                                  << "нет файла chromedriver";
        QTest::newRow("entry climbing out with ../") << "climbs"
                                                     << "за пределы";
        QTest::newRow("binary reports another version")
            << "mismatch"
            << "сообщает версию «131.0.6778.33» вместо 131.0.6778.108";
        QTest::newRow("Chrome older than 115") << "old chrome"
                                               << "старее 115";
        QTest::newRow("Chrome not there") << "no chrome"
                                          << "Не удалось узнать версию Chrome";
    }

    void bad_input_leaves_the_cache_as_it_was() {
        QFETCH(QString, change);
        QFETCH(QString, message);
        const QByteArray driver = driver_says("131.0.6778.108");
        endpoints.good_list = to_json({{QStringLiteral("versions"), QJsonArray{}}});
        if (change == u"404")
            endpoints.status = 404;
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
        const QStringList before = listing(dir->path());
        try {
            browser::provision_driver(options);
            QFAIL("bad input gave a driver");
        } catch (const std::runtime_error& error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(message), error.what());
        }
        QCOMPARE(listing(dir->path()), before);
    }
};

QTEST_GUILESS_MAIN(TestProvisioner)
#include "tst_provisioner.moc"
