#pragma once

#include <QList>
#include <QString>

// What the browser tests need to see of the process table: the processes this test
// process started, directly or further down, and their names.
namespace kargolan::test {

struct ProcessInfo {
    qint64 pid = 0;
    QString name;
};

// Descendants of `root` (this process by default), read from /proc.
QList<ProcessInfo> descendants(qint64 root = 0);

// How many of them have `needle` in their name.
int count_named(const QString& needle, qint64 root = 0);

// Running (not gone, not a zombie waiting for its parent).
bool alive(qint64 pid);

} // namespace kargolan::test
