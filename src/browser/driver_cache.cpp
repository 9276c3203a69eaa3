/*
 * Lists and prunes a cache whose only records are folder names and modification times.
 * remove_old_drivers() depends on the newest-first order that cached_drivers() returns.
 */
#include "browser/driver_cache.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace kargolan::browser {

std::vector<CachedDriver> cached_drivers(const QString& cache, const QString& platform) {
    const QString prefix = platform + QLatin1Char('-');
    std::vector<CachedDriver> found;
    const QDir dir(cache);
    for (const QString& name : dir.entryList({prefix + QLatin1Char('*')}, QDir::Dirs)) {
        const QString text = name.mid(prefix.size());
        qsizetype end = 0;
        const QVersionNumber version = QVersionNumber::fromString(text, &end);
        // The version must fill the whole rest of the name: with prefix "mac-", a folder
        // "mac-arm64-120.0.1" is rejected because "arm64" does not parse.
        if (end == text.size() && version.segmentCount() >= 3)
            found.push_back({dir.filePath(name), version});
    }
    // Versions compare number by number, so 100 sorts above 99.
    std::sort(found.begin(), found.end(),
              [](const CachedDriver& a, const CachedDriver& b) { return a.version > b.version; });
    return found;
}

void remove_abandoned_parts(const QString& cache, std::chrono::seconds age) {
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-age.count());
    // Without QDir::Hidden the leading dot would keep these folders out of the list on Unix.
    const QFileInfoList parts = QDir(cache).entryInfoList(
        {QStringLiteral(".part-*")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& part : parts)
        if (part.lastModified() < before)
            QDir(part.filePath()).removeRecursively();
}

void remove_old_drivers(const QString& cache, const QString& platform, int keep,
                        const QString& in_use) {
    const auto whole = [](const QString& path) {
        return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    };
    const QString in_use_folder = whole(QFileInfo(in_use).path());
    const std::vector<CachedDriver> drivers = cached_drivers(cache, platform);
    // The driver in use is spared on top of the keep newest: with keep 2 and the fourth in use,
    // three folders remain. A negative keep counts as 0.
    for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < drivers.size(); ++i)
        if (whole(drivers[i].folder) != in_use_folder)
            QDir(drivers[i].folder).removeRecursively();
}

} // namespace kargolan::browser
