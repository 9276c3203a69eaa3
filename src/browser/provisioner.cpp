#include "browser/provisioner.h"

#include "browser/zip.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVersionNumber>

#include <stdexcept>

namespace kargolan::browser {

namespace {

constexpr int VERSION_CHECK_MS = 15000;
constexpr int TRANSFER_MS = 120000;

[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

QString from_path(const std::filesystem::path& path) {
    return QString::fromStdU16String(path.generic_u16string());
}

QByteArray fetch(const QString& address) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(address)};
    request.setTransferTimeout(TRANSFER_MS);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200)
        fail(QStringLiteral("Не удалось скачать %1: %2")
                 .arg(address,
                      status ? QStringLiteral("HTTP %1").arg(status) : reply->errorString()));
    return reply->readAll();
}

QJsonObject fetch_json(const QString& address) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(fetch(address), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        fail(QStringLiteral("Список версий ChromeDriver по адресу %1 не читается").arg(address));
    return document.object();
}

// The chromedriver download for platform in one version entry of the lists.
QString download_url(const QJsonObject& entry, const QString& platform) {
    const QJsonArray downloads =
        entry.value(u"downloads").toObject().value(u"chromedriver").toArray();
    for (const QJsonValue& item : downloads)
        if (item.toObject().value(u"platform").toString() == platform)
            return item.toObject().value(u"url").toString();
    return {};
}

struct Download {
    QString version, url;
};

Download choose_download(const QString& endpoints, const QVersionNumber& chrome,
                         const QString& platform) {
    const QString build = QStringLiteral("%1.%2.%3")
                              .arg(chrome.majorVersion())
                              .arg(chrome.minorVersion())
                              .arg(chrome.microVersion());
    const QJsonObject builds =
        fetch_json(endpoints +
                   QStringLiteral("/latest-patch-versions-per-build-with-downloads.json"))
            .value(u"builds")
            .toObject();
    const QJsonObject same_build = builds.value(build).toObject();
    if (const QString url = download_url(same_build, platform); !url.isEmpty())
        return {same_build.value(u"version").toString(), url};
    Download newest;
    QVersionNumber best;
    const QJsonArray versions =
        fetch_json(endpoints + QStringLiteral("/known-good-versions-with-downloads.json"))
            .value(u"versions")
            .toArray();
    for (const QJsonValue& item : versions) {
        const QString text = item.toObject().value(u"version").toString();
        const QVersionNumber version = QVersionNumber::fromString(text);
        const QString url = download_url(item.toObject(), platform);
        if (version.majorVersion() == chrome.majorVersion() && !url.isEmpty() && version > best) {
            best = version;
            newest = {text, url};
        }
    }
    if (newest.url.isEmpty())
        fail(QStringLiteral("Нет ChromeDriver для Chrome %1 под %2")
                 .arg(chrome.toString(), platform));
    return newest;
}

// How many leading parts of the versions agree: ChromeDriver needs the major, and the
// closer the better.
int closeness(const QVersionNumber& a, const QVersionNumber& b) {
    int same = 0;
    while (same < 3 && a.segmentAt(same) == b.segmentAt(same))
        ++same;
    return same;
}

QString download_driver(const ProvisionOptions& options, const QString& cache,
                        const QVersionNumber& chrome, const QString& platform, const QString& exe) {
    const Download download = choose_download(options.endpoints, chrome, platform);
    const QByteArray binary = extract_zip_entry(fetch(download.url), exe);
    if (!QDir().mkpath(cache))
        fail(QStringLiteral("Не удалось создать папку %1").arg(cache));
    // Unpacked and checked beside the cache, then moved in by one rename: an interrupted
    // download never leaves a half file where the lookup would take it.
    QTemporaryDir part(cache + QStringLiteral("/.part-XXXXXX"));
    QFile file(part.filePath(exe));
    if (!part.isValid() || !file.open(QIODevice::WriteOnly) || file.write(binary) != binary.size())
        fail(QStringLiteral("Не удалось записать ChromeDriver в %1").arg(cache));
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    const QString reported = driver_version(file.fileName());
    if (reported != download.version)
        fail(QStringLiteral("Скачанный ChromeDriver сообщает версию «%1» вместо %2")
                 .arg(reported, download.version));
    const QString target =
        cache + QLatin1Char('/') + platform + QLatin1Char('-') + download.version;
    QDir(target).removeRecursively(); // a broken leftover: a sound one was found before
    if (!QDir().rename(part.path(), target))
        fail(QStringLiteral("Не удалось поместить ChromeDriver в %1").arg(target));
    return target + QLatin1Char('/') + exe;
}

} // namespace

QString driver_version(const QString& path) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path, {QStringLiteral("--version")});
    if (!process.waitForFinished(VERSION_CHECK_MS)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    static const QRegularExpression pattern(QStringLiteral(R"(ChromeDriver (\d+\.\d+\.\d+\.\d+))"));
    return pattern.match(QString::fromUtf8(process.readAllStandardOutput())).captured(1);
}

ProvisionedDriver provision_driver(const ProvisionOptions& options) {
    QString chrome_path = options.chrome_path;
    std::string version_text;
    if (chrome_path.isEmpty()) {
        const auto chrome = platform::find_chrome();
        if (!chrome)
            fail(QStringLiteral("Google Chrome не установлен"));
        chrome_path = from_path(chrome->path);
        version_text = chrome->version;
    } else {
        version_text = platform::chrome_version(chrome_path.toStdU16String());
    }
    const QVersionNumber chrome = QVersionNumber::fromString(QString::fromStdString(version_text));
    if (chrome.segmentCount() < 3)
        fail(QStringLiteral("Не удалось узнать версию Chrome (%1)").arg(chrome_path));

    const QString platform = options.platform.isEmpty()
                                 ? QString::fromStdString(platform::driver_platform())
                                 : options.platform;
    const QString exe = platform.startsWith(u"win") ? QStringLiteral("chromedriver.exe")
                                                    : QStringLiteral("chromedriver");
    const QString cache = options.cache_dir.isEmpty() ? from_path(platform::user_cache_dir()) +
                                                            QStringLiteral("/kargolan/chromedriver")
                                                      : options.cache_dir;

    QStringList candidates;
    const QString program_dir = options.program_dir.isEmpty()
                                    ? QCoreApplication::applicationDirPath()
                                    : options.program_dir;
    if (!program_dir.isEmpty())
        candidates.append(program_dir + QLatin1Char('/') + exe);
    if (options.search_path)
        candidates.append(QStandardPaths::findExecutable(exe));
    const QStringList cached = QDir(cache).entryList({platform + QStringLiteral("-*")}, QDir::Dirs);
    for (const QString& folder : cached)
        candidates.append(cache + QLatin1Char('/') + folder + QLatin1Char('/') + exe);

    QString best;
    int best_closeness = 0;
    for (const QString& candidate : candidates) {
        if (candidate.isEmpty() || !QFileInfo(candidate).isExecutable())
            continue;
        const QVersionNumber found = QVersionNumber::fromString(driver_version(candidate));
        const int close = closeness(found, chrome);
        if (close > best_closeness) {
            best = candidate;
            best_closeness = close;
        }
    }
    const QString chrome_native = QDir::toNativeSeparators(chrome_path);
    if (!best.isEmpty())
        return {best, chrome_native};
    if (chrome.majorVersion() < 115)
        fail(QStringLiteral("Chrome %1 старее 115-й версии: готового ChromeDriver для него не "
                            "скачать; положите подходящий chromedriver рядом с программой")
                 .arg(chrome.toString()));
    return {download_driver(options, cache, chrome, platform, exe), chrome_native};
}

} // namespace kargolan::browser
