// The driver provisioner as a Windows program: chromedriver.exe downloaded in a zip from a
// loopback fake of the Chrome for Testing endpoints, unpacked into a cache under the user's
// TEMP (a Cyrillic folder with a space in the Windows test prefix), checked by running it with
// --version, and reused afterwards. The stand-ins are real Windows programs built beside
// this test.

#include "browser/provisioner.h"
#include "http_fake.h"
#include "test_main.h"
#include "zip_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace kargolan;

namespace {

// The installed browser's version. It shares the build 131.0.6778 with DRIVER but not the last
// number, so the cases pass only if a driver is matched by build and not by the full version.
const QString CHROME = QStringLiteral("131.0.6778.85");
const QString DRIVER = QStringLiteral("131.0.6778.108"); // what the driver stand-in reports

QByteArray built_beside(const char* name) {
    QFile file(QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("stand-in %s is not beside the test", name);
    return file.readAll();
}

} // namespace

// Qt Test runs init() before each case, so each starts with its own folder, fake server and
// options. A case then changes one condition, such as patch or the program folder, and calls
// provision_driver().
class TestWinProvisioner : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<test::HttpFake> cft;
    QString patch = DRIVER; // the version the endpoint announces for build 131.0.6778
    QByteArray zip;
    browser::ProvisionOptions options;

    QString path(const QString& name) const { return dir->filePath(name); }

private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // Chrome's own layout: chrome.exe beside a folder named after its version.
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("Google/Chrome/Application/") + CHROME));
        // Left empty here, so no driver lies beside the program until a case copies one in.
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("program")));
        QFile chrome(path(QStringLiteral("Google/Chrome/Application/chrome.exe")));
        QVERIFY(chrome.open(QIODevice::WriteOnly));
        chrome.write(built_beside("win_chrome_standin.exe"));
        chrome.close();
        // One object runs all the cases, so a patch changed by an earlier case has to be put back.
        patch = DRIVER;
        // The licence is there so that unpacking has a file to leave out; a later check wants
        // chromedriver.exe alone in the cache.
        zip = test::make_zip({{"chromedriver-win64/LICENSE.chromedriver", "licence"},
                              {"chromedriver-win64/chromedriver.exe",
                               built_beside("win_chromedriver_standin.exe")}});
        // The handler reads patch and zip when a request arrives, not when it is created, so a
        // case may still change patch after init() has returned.
        cft = std::make_unique<test::HttpFake>([this](const test::HttpRequest& r) {
            const QString base = cft->url().toString();
            if (r.target == "/latest-patch-versions-per-build-with-downloads.json") {
                // The download address leads back to this same fake, whose URL is asked for at
                // request time.
                const QJsonObject download{
                    {QStringLiteral("platform"), QStringLiteral("win64")},
                    {QStringLiteral("url"), base + QStringLiteral("/d.zip")}};
                const QJsonObject build{
                    {QStringLiteral("version"), patch},
                    {QStringLiteral("downloads"),
                     QJsonObject{{QStringLiteral("chromedriver"), QJsonArray{download}}}}};
                // Builds are keyed by the version without its last number: 131.0.6778.85 is looked
                // up as 131.0.6778.
                const QJsonObject builds{{QStringLiteral("131.0.6778"), build}};
                return test::HttpResponse{
                    .content_type = "application/json",
                    .body =
                        QJsonDocument(QJsonObject{{QStringLiteral("builds"), builds}}).toJson()};
            }
            if (r.target == "/d.zip")
                return test::HttpResponse{.content_type = "application/zip", .body = zip};
            return test::HttpResponse{.status = 404, .body = "not found"};
        });
        options = {};
        options.endpoints = cft->url().toString();
        options.cache_dir = path(QStringLiteral("cache"));
        options.chrome_path = path(QStringLiteral("Google/Chrome/Application/chrome.exe"));
        options.program_dir = path(QStringLiteral("program"));
        options.search_path = false;
    }

    void temp_is_a_cyrillic_folder() {
        // The premise of the other cases: the prefix's TEMP has a Cyrillic name with a space.
        QVERIFY2(dir->path().contains(QStringLiteral("Рабочий стол")), qPrintable(dir->path()));
    }

    void downloads_checks_and_reuses_chromedriver_exe() {
        const QString driver = browser::provision_driver(options).driver;
        QCOMPARE(driver, path(QStringLiteral("cache/win64-") + DRIVER +
                              QStringLiteral("/chromedriver.exe")));
        QCOMPARE(browser::driver_version(driver), DRIVER);
        QCOMPARE(QDir(path(QStringLiteral("cache/win64-") + DRIVER)).entryList(QDir::Files),
                 QStringList{QStringLiteral("chromedriver.exe")});
        // Forgets the requests of the first call, so the zero below counts those of the second
        // call alone.
        cft->clear();
        QCOMPARE(browser::provision_driver(options).driver, driver);
        QCOMPARE(cft->requests().size(), 0);
    }

    // The endpoint announces 131.0.6778.200 while the program in the zip reports 131.0.6778.108.
    // Besides the exception, the cache must hold nothing afterwards, hidden entries included, so
    // that no rejected driver is left for a later run.
    void a_driver_that_reports_another_version_is_refused() {
        patch = QStringLiteral("131.0.6778.200");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, browser::provision_driver(options));
        QCOMPARE(QDir(path(QStringLiteral("cache")))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    void a_driver_beside_the_program_needs_no_download() {
        QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() +
                                QStringLiteral("/win_chromedriver_standin.exe"),
                            path(QStringLiteral("program/chromedriver.exe"))));
        QCOMPARE(browser::provision_driver(options).driver,
                 path(QStringLiteral("program/chromedriver.exe")));
        // Zero means that not even the version list was fetched. The fake is new from init(), so
        // nothing needs clearing first.
        QCOMPARE(cft->requests().size(), 0);
    }
};

KARGOLAN_TEST_MAIN(QCoreApplication, TestWinProvisioner)
#include "tst_win_provisioner.moc"
