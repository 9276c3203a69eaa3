#pragma once

#include <QString>
#include <QVersionNumber>

#include <chrono>
#include <vector>

// The provisioner's cache folder: one folder "<platform>-<version>" per driver, and a
// ".part-*" folder while a download is unpacked and checked beside them.
namespace kargolan::browser {

struct CachedDriver {
    QString folder;         // the whole path
    QVersionNumber version; // read from the folder's name
};

// This platform's driver folders, the newest version first; names that hold no version are
// left out.
std::vector<CachedDriver> cached_drivers(const QString& cache, const QString& platform);

// Removes the ".part-*" folders last changed longer than `age` ago: downloads that were cut
// short. A younger one may be another start's download under way.
void remove_abandoned_parts(const QString& cache, std::chrono::seconds age);

// Removes this platform's driver folders but the `keep` newest and the one that holds in_use.
// A folder that cannot be removed (its driver still running) is left for the next start.
void remove_old_drivers(const QString& cache, const QString& platform, int keep,
                        const QString& in_use);

} // namespace kargolan::browser
