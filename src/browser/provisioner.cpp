/*
 * Finds or downloads a ChromeDriver that fits a given Chrome and returns the paths of both.
 * provision_driver learns Chrome's version and asks closest_local_driver for an executable at
 * hand; when that gives "", download_driver picks a version from the published lists, fetches the
 * archive, test-runs the unpacked driver in a temporary folder and renames it into the cache. A
 * Need travels down the download path so that a failure deep inside a fetch can still name the
 * Chrome and tell the user what to do. The calls block: the network waits in a local event loop,
 * the child processes in QProcess waits.
 */
#include "browser/provisioner.h"

#include "browser/driver_cache.h"
#include "browser/zip.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QVersionNumber>

#include <stdexcept>

namespace kargolan::browser {

namespace {

// run_once applies this limit twice, once to the start and once to the exit, so a hanging
// candidate can hold the search for about twice this long.
constexpr int VERSION_CHECK_MS = 15000;
// Qt counts this as time without any bytes moving, not as a limit on the whole transfer, so a slow
// but steady download is not cut off.
constexpr int TRANSFER_MS = 120000;
// The pause between attempts, both for a refused first run and for a refused move into the cache.
constexpr int RETRY_MS = 250;
// A download is unpacked and checked within seconds: a ".part-*" folder this old was cut short.
constexpr std::chrono::minutes PART_ABANDONED_AFTER{10};
// Chrome only updates, so the newest drivers serve it; two cover an update that is rolled back.
constexpr int DRIVERS_KEPT = 2;

// toStdString writes UTF-8, so a caller has to read what() back with fromUtf8 to keep the Russian
// text whole.
[[noreturn]] void fail(const QString& text) {
    throw std::runtime_error(text.toStdString());
}

// Goes through UTF-16 so that no narrow code page can damage non-Latin folder names; the generic
// form has forward slashes, which the "/" joins below and Qt's file classes expect.
QString from_path(const std::filesystem::path& path) {
    return QString::fromStdU16String(path.generic_u16string());
}

// What a download failure is about: the Chrome that needs a driver, and what the user can do.
struct Need {
    QVersionNumber chrome;
    // site is the host of the endpoints address and serves only the message text; the archive's
    // own address comes from the lists and may have another host.
    QString platform, exe, site;
};

// A phrase starting in lower case, because callers join it after a comma or semicolon;
// download_failed raises its first letter when it stands as a sentence of its own.
QString beside_program(const Need& need) {
    return QStringLiteral("положите %1 версии %2 рядом с %3")
        .arg(need.exe)
        .arg(need.chrome.majorVersion())
        .arg(need.platform.startsWith(u"win") ? QStringLiteral("kargolan.exe")
                                              : QStringLiteral("kargolan"));
}

// Names the Chrome, says what failed and what helps; the technical text stays in brackets
// inside cause. Network failures are helped by access to the site, all by a driver at hand.
[[noreturn]] void download_failed(const Need& need, const QString& cause, bool network) {
    QString help = beside_program(need);
    if (network)
        help = QStringLiteral("Нужен доступ в интернет (напрямую или через прокси) к %1, либо ")
                   .arg(need.site) +
               help;
    else
        help[0] = help[0].toUpper();
    // The three texts go in with one arg call, which replaces all the places in a single pass: a
    // "%2" that happens to be in cause, say from an encoded address, is not taken for a
    // placeholder.
    fail(QStringLiteral("Не удалось скачать ChromeDriver для Chrome %1: %2. %3")
             .arg(need.chrome.toString(), cause, help));
}

// A status of 0 means no HTTP answer came, and only then does Qt's error code choose the words.
// Otherwise the number is the message: 404 gives "(HTTP 404)".
QString network_cause(const QNetworkReply& reply, int status) {
    if (status != 0)
        return QStringLiteral("сайт загрузки ответил ошибкой (HTTP %1)").arg(status);
    QString words;
    switch (reply.error()) {
    case QNetworkReply::HostNotFoundError:
        words = QStringLiteral("сайт загрузки не найден");
        break;
    case QNetworkReply::ConnectionRefusedError:
        words = QStringLiteral("сайт загрузки отказал в соединении");
        break;
    case QNetworkReply::RemoteHostClosedError:
        words = QStringLiteral("сайт загрузки разорвал соединение");
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the transfer time-out ends a reply so
        words = QStringLiteral("сайт загрузки не ответил вовремя");
        break;
    case QNetworkReply::SslHandshakeFailedError:
        words = QStringLiteral("сертификат сайта загрузки не принят");
        break;
    // All of these point at the user's proxy rather than at the site, so they share one text; the
    // exact error still follows in brackets.
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
        words = QStringLiteral("прокси не пропустил запрос");
        break;
    default:
        words = QStringLiteral("сбой сети");
    }
    return QStringLiteral("%1 (%2)").arg(words, reply.errorString());
}

// The body of a 200 answer. headers, if given, is told the announced size (-1: none) before
// the body arrives.
QByteArray fetch(const Need& need, const QString& address,
                 const std::function<void(qint64)>& headers = {}) {
    // Must outlive the reply: the manager is the reply's parent, and locals die in reverse order,
    // so the unique_ptr frees the reply first. Declared the other way round, the reply would be
    // deleted twice.
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(address)};
    request.setTransferTimeout(TRANSFER_MS);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    bool told = false;
    // metaDataChanged can come more than once, so told lets only one report through. The status
    // check keeps redirects and error answers from being announced as a download.
    const auto tell = [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (told || !headers || status != 200)
            return;
        told = true;
        const QVariant size = reply->header(QNetworkRequest::ContentLengthHeader);
        headers(size.isValid() ? size.toLongLong() : -1);
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, tell);
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit finished again, and the loop would then
    // never quit.
    if (!reply->isFinished())
        loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Both tests are needed: Qt reports no error for other successful statuses such as 204, but
    // only a 200 is taken to carry the wanted body.
    if (reply->error() != QNetworkReply::NoError || status != 200)
        download_failed(need, network_cause(*reply, status), true);
    // Covers a 200 that was not reported through the signal; if it was, told makes this call do
    // nothing. Either way headers is called before fetch returns.
    tell();
    return reply->readAll();
}

// The lists are objects at the top, so valid JSON of another shape is refused as well. The message
// names only the list's file, not its whole address.
QJsonObject fetch_json(const Need& need, const QString& address) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(fetch(need, address), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        download_failed(need,
                        QStringLiteral("список версий на сайте загрузки не читается (%1)")
                            .arg(QUrl(address).fileName()),
                        true);
    return document.object();
}

// The chromedriver download for platform in one version entry of the lists.
QString download_url(const QJsonObject& entry, const QString& platform) {
    // A missing key or a value of another type turns into an empty object or array here, so a
    // malformed entry ends as "" and not as an exception.
    const QJsonArray downloads =
        entry.value(u"downloads").toObject().value(u"chromedriver").toArray();
    for (const QJsonValue& item : downloads)
        if (item.toObject().value(u"platform").toString() == platform)
            return item.toObject().value(u"url").toString();
    return {};
}

// version is more than a label: the downloaded driver must report exactly this text, and it
// becomes part of the cache folder's name.
struct Download {
    QString version, url;
};

Download choose_download(const QString& endpoints, const Need& need) {
    const QVersionNumber& chrome = need.chrome;
    const QString build = QStringLiteral("%1.%2.%3")
                              .arg(chrome.majorVersion())
                              .arg(chrome.minorVersion())
                              .arg(chrome.microVersion());
    const QJsonObject builds =
        fetch_json(need, endpoints +
                             QStringLiteral("/latest-patch-versions-per-build-with-downloads.json"))
            .value(u"builds")
            .toObject();
    const QJsonObject same_build = builds.value(build).toObject();
    if (const QString url = download_url(same_build, need.platform); !url.isEmpty())
        return {same_build.value(u"version").toString(), url};
    Download newest;
    // Starts as a null version, which compares below any real one, so the first suitable entry is
    // always taken.
    QVersionNumber best;
    const QJsonArray versions =
        fetch_json(need, endpoints + QStringLiteral("/known-good-versions-with-downloads.json"))
            .value(u"versions")
            .toArray();
    for (const QJsonValue& item : versions) {
        const QString text = item.toObject().value(u"version").toString();
        const QVersionNumber version = QVersionNumber::fromString(text);
        const QString url = download_url(item.toObject(), need.platform);
        // Versions are compared number by number: 120.0.6099.109 beats 120.0.6099.71, which a text
        // comparison would get wrong. Entries without a download for this platform are passed
        // over, even when they are newer.
        if (version.majorVersion() == chrome.majorVersion() && !url.isEmpty() && version > best) {
            best = version;
            newest = {text, url};
        }
    }
    if (newest.url.isEmpty())
        download_failed(need,
                        QStringLiteral("на сайте загрузки нет ChromeDriver этой версии под %1")
                            .arg(need.platform),
                        false);
    return newest;
}

// How many leading parts of the versions agree: ChromeDriver needs the major, and the
// closer the better.
int closeness(const QVersionNumber& a, const QVersionNumber& b) {
    // The result runs from 0 to 3 and the fourth part is ignored: 120.0.6099.109 against
    // 120.0.6045.105 gives 2. segmentAt gives 0 for a missing part, so the null version of an
    // unusable driver differs from Chrome's at the major and scores 0.
    int same = 0;
    while (same < 3 && a.segmentAt(same) == b.segmentAt(same))
        ++same;
    return same;
}

// Counts 1024 * 1024 bytes to the megabyte and writes a decimal comma: 9437184 bytes become "9,0
// МБ".
QString megabytes(qint64 bytes) {
    return QLocale(QLocale::Russian).toString(double(bytes) / (1024 * 1024), 'f', 1) +
           QStringLiteral(" МБ");
}

void tell(const ProvisionOptions& options, const QString& line) {
    if (options.progress)
        options.progress(line);
}

// Every check happens while the driver is still in its temporary folder. Until the rename
// succeeds, any exception lets QTemporaryDir delete that folder, so the cache gains only a driver
// that ran and reported the expected version.
QString download_driver(const ProvisionOptions& options, const QString& cache, const Need& need) {
    const Download download = choose_download(options.endpoints, need);
    const QString chrome = need.chrome.toString();
    // The progress line is sent from the headers callback, before the body arrives, because only
    // then is the size known and the user still has the wait ahead.
    const QByteArray archive = fetch(need, download.url, [&](qint64 size) {
        tell(options, size >= 0 ? QStringLiteral("🚀 Скачиваю ChromeDriver %1 для Chrome %2 (%3)...")
                                      .arg(download.version, chrome, megabytes(size))
                                : QStringLiteral("🚀 Скачиваю ChromeDriver %1 для Chrome %2...")
                                      .arg(download.version, chrome));
    });
    QByteArray binary;
    try {
        binary = extract_zip_entry(archive, need.exe);
    } catch (const std::runtime_error& error) {
        QString cause = QString::fromUtf8(error.what());
        // The text is placed after a colon in the middle of a sentence, hence the small first
        // letter.
        cause[0] = cause[0].toLower();
        download_failed(need, cause, true);
    }
    if (!QDir().mkpath(cache))
        fail(QStringLiteral("Не удалось создать папку %1").arg(cache));
    // Unpacked and checked beside the cache, then moved in by one rename: an interrupted
    // download never leaves a half file where the lookup would take it.
    QTemporaryDir part(cache + QStringLiteral("/.part-XXXXXX"));
    // The folder lies inside the cache so that the later rename stays on one file system; moving a
    // folder between file systems is not a plain rename.
    QFile file(part.filePath(need.exe));
    if (!part.isValid() || !file.open(QIODevice::WriteOnly) || file.write(binary) != binary.size())
        fail(QStringLiteral("Не удалось записать ChromeDriver в %1").arg(cache));
    // Has to be closed before the test run: buffered bytes must reach the disk, and systems refuse
    // to start a program that is still open for writing.
    file.close();
    // A newly created file has no execute permission on Unix, and the test run as well as later
    // lookups with isExecutable depend on it.
    file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    const FirstRun run = run_fresh_driver(file.fileName(), options.settle_within);
    const QString antivirus =
        QStringLiteral("Запустите ещё раз; если не поможет, добавьте папку %1 в исключения "
                       "антивируса")
            .arg(QDir::toNativeSeparators(cache));
    if (!run.started)
        fail(QStringLiteral("Скачанный ChromeDriver %1 для Chrome %2 не запускается: %3. %4")
                 .arg(download.version, chrome, run.refusal, antivirus));
    if (run.version.isEmpty())
        fail(QStringLiteral("Скачанный ChromeDriver %1 для Chrome %2 запустился, но не сообщил "
                            "свою версию")
                 .arg(download.version, chrome));
    // The folder gets its name from download.version, and later lookups rank cached drivers by
    // that name before running any, so the two must agree exactly.
    if (run.version != download.version)
        fail(QStringLiteral("Скачанный ChromeDriver сообщает версию «%1» вместо %2")
                 .arg(run.version, download.version));
    const QString target =
        cache + QLatin1Char('/') + need.platform + QLatin1Char('-') + download.version;
    // A fresh allowance, separate from the one run_fresh_driver used: the test run and the move
    // may each take up to settle_within.
    const auto deadline = std::chrono::steady_clock::now() + options.settle_within;
    for (;;) {
        QDir(target).removeRecursively(); // a broken leftover: a sound one was found before
        if (QDir().rename(part.path(), target))
            break;
        // Checked after the attempt, so the move is tried at least once even when settle_within is
        // zero.
        if (std::chrono::steady_clock::now() >= deadline)
            fail(QStringLiteral("Не удалось поместить ChromeDriver %1 в папку %2. %3")
                     .arg(download.version, QDir::toNativeSeparators(target), antivirus));
        QThread::msleep(RETRY_MS);
    }
    part.setAutoRemove(false); // moved: nothing is left at its old path
    tell(options, QStringLiteral("🚀 ChromeDriver %1 скачан и готов").arg(download.version));
    // Built from target, because file still holds the path in the temporary folder, which no
    // longer exists.
    return target + QLatin1Char('/') + need.exe;
}

// The system's reason for not starting a program, in words a user knows; its own text, which
// may be in any language or only a Windows error code, follows in brackets.
QString refusal_words(const QString& system) {
    // Finds any of the marks inside the text, ignoring case. The marks cover English and Russian
    // system messages as well as bare Windows codes, and the first group that matches below
    // decides the words.
    const auto any = [&](std::initializer_list<const char*> marks) {
        for (const char* mark : marks)
            if (system.contains(QString::fromUtf8(mark), Qt::CaseInsensitive))
                return true;
        return false;
    };
    QString words = QStringLiteral("система не дала его запустить");
    if (any({"Permission denied", "Access is denied", "Отказано в доступе", "0x00000005"}))
        words = QStringLiteral("доступ к файлу запрещён");
    else if (any({"busy", "used by another process", "занят", "0x00000020"}))
        words = QStringLiteral("файл занят другой программой");
    else if (any({"Exec format error", "not a valid", "не является приложением", "0x000000c1"}))
        words = QStringLiteral("файл не является программой");
    else if (any({"No such file", "cannot find the file", "не удается найти", "0x00000002"}))
        words = QStringLiteral("файл пропал");
    return QStringLiteral("%1 (%2)").arg(words, system);
}

// Has three outcomes: not started, with a refusal; started but without a version, when it hangs or
// prints something else; started with a version. run_fresh_driver repeats only the first.
FirstRun run_once(const QString& path) {
    QProcess process;
    // A candidate that reads its input gets end of file at once and does not wait on ours.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path, {QStringLiteral("--version")});
    if (!process.waitForStarted(VERSION_CHECK_MS)) {
        const QString why = refusal_words(process.errorString());
        // A failed wait may also mean that the start is merely slow, so the process is ended and
        // waited for before the QProcess is destroyed.
        process.kill();
        process.waitForFinished();
        return {false, {}, why};
    }
    if (!process.waitForFinished(VERSION_CHECK_MS)) {
        process.kill();
        process.waitForFinished();
        return {true, {}, {}};
    }
    // When the output does not match, captured(1) is empty, so a program that is not ChromeDriver
    // counts as started but has no version.
    static const QRegularExpression pattern(QStringLiteral(R"(ChromeDriver (\d+\.\d+\.\d+\.\d+))"));
    return {
        true, pattern.match(QString::fromUtf8(process.readAllStandardOutput())).captured(1), {}};
}

// The driver at hand closest to chrome's version, of its major at least; "" if there is none.
QString closest_local_driver(const ProvisionOptions& options, const QVersionNumber& chrome,
                             const QString& platform, const QString& exe, const QString& cache) {
    // Beside the program and on PATH only the driver itself can tell its version.
    QStringList local;
    const QString program_dir = options.program_dir.isEmpty()
                                    ? QCoreApplication::applicationDirPath()
                                    : options.program_dir;
    if (!program_dir.isEmpty())
        local.append(program_dir + QLatin1Char('/') + exe);
    // findExecutable gives "" when PATH has none; the loop below skips empty entries.
    if (options.search_path)
        local.append(QStandardPaths::findExecutable(exe));
    QString best;
    int best_closeness = 0;
    for (const QString& candidate : local) {
        if (candidate.isEmpty() || !QFileInfo(candidate).isExecutable())
            continue;
        const int close = closeness(QVersionNumber::fromString(driver_version(candidate)), chrome);
        // Strictly greater, and starting from 0: a driver of another major is never taken, and on
        // a tie the earlier candidate stays, so the one beside the program wins over PATH, and
        // both win over the cache.
        if (close > best_closeness) {
            best = candidate;
            best_closeness = close;
        }
    }
    // In the cache the folder's name tells it: only the closest driver is run, to confirm it.
    std::vector<CachedDriver> cached = cached_drivers(cache, platform);
    // Closest first; a stable sort leaves equally close folders in the order cached_drivers gave
    // them.
    std::stable_sort(cached.begin(), cached.end(),
                     [&](const CachedDriver& a, const CachedDriver& b) {
                         return closeness(a.version, chrome) > closeness(b.version, chrome);
                     });
    for (const CachedDriver& folder : cached) {
        // With a local driver at closeness 3 this stops at the first folder and no cached driver
        // is run. A cached driver that proves unusable leaves best_closeness as it was, so the
        // next folder gets its turn.
        if (closeness(folder.version, chrome) <= best_closeness)
            break; // none after it is closer either: a sound driver ends the search
        const QString candidate = folder.folder + QLatin1Char('/') + exe;
        if (!QFileInfo(candidate).isExecutable())
            continue;
        const QVersionNumber found = QVersionNumber::fromString(driver_version(candidate));
        // Judged by what the driver itself reports, not by its folder's name, so a misnamed or
        // damaged folder is not returned on its name alone.
        if (const int close = closeness(found, chrome); close > best_closeness) {
            best = candidate;
            best_closeness = close;
        }
    }
    return best;
}

} // namespace

// Drops the reason: a file that would not start and one that is no ChromeDriver both give "".
QString driver_version(const QString& path) {
    return run_once(path).version;
}

FirstRun run_fresh_driver(const QString& path, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        FirstRun run = run_once(path);
        // A start ends the loop even if no version came, since repeating helps only against a
        // refusal. The deadline is looked at after a run, so there is at least one, and a run
        // under way is not cut short by it.
        if (run.started || std::chrono::steady_clock::now() >= deadline)
            return run;
        QThread::msleep(RETRY_MS);
    }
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
    // Three parts are the least choose_download can build its "major.minor.build" key from;
    // unreadable version text has none and stops here too.
    if (chrome.segmentCount() < 3)
        fail(QStringLiteral("Не удалось узнать версию Chrome (%1)").arg(chrome_path));

    // An override changes more than the download: the executable's name and the cache folders
    // searched follow from it as well.
    const QString platform = options.platform.isEmpty()
                                 ? QString::fromStdString(platform::driver_platform())
                                 : options.platform;
    const QString exe = platform.startsWith(u"win") ? QStringLiteral("chromedriver.exe")
                                                    : QStringLiteral("chromedriver");
    const QString cache = options.cache_dir.isEmpty() ? from_path(platform::user_cache_dir()) +
                                                            QStringLiteral("/kargolan/chromedriver")
                                                      : options.cache_dir;

    // Done before the lookup, so abandoned folders go even when a driver is at hand and nothing is
    // downloaded.
    remove_abandoned_parts(cache, PART_ABANDONED_AFTER);

    const QString best = closest_local_driver(options, chrome, platform, exe, cache);
    const QString chrome_native = QDir::toNativeSeparators(chrome_path);
    if (!best.isEmpty()) {
        remove_old_drivers(cache, platform, DRIVERS_KEPT, best);
        return {best, chrome_native};
    }
    const Need need{chrome, platform, exe, QUrl(options.endpoints).host()};
    // Chrome for Testing offers ChromeDriver from version 115 on, so an older Chrome fails here
    // without a request. The test stands after the local lookup, so a matching driver supplied by
    // hand still serves an old Chrome.
    if (chrome.majorVersion() < 115)
        fail(QStringLiteral("Chrome %1 старее 115-й версии: готового ChromeDriver для него не "
                            "скачать; %2")
                 .arg(chrome.toString(), beside_program(need)));
    const QString downloaded = download_driver(options, cache, need);
    remove_old_drivers(cache, platform, DRIVERS_KEPT, downloaded);
    return {downloaded, chrome_native};
}

} // namespace kargolan::browser
