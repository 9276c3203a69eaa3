/*
 * Takes snapshots of the process table, on Windows through the platform module and elsewhere from
 * /proc, and filters them by name or command line. count_named() and browsers_on() call
 * processes() afresh, so two calls in a row may see different processes.
 */
#include "process_probe.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include "platform/platform.h"
#endif

namespace kargolan::test {
#ifdef Q_OS_WIN
// Windows has no /proc: the program's own process table is the only reader at hand.
QList<ProcessInfo> processes() {
    QList<ProcessInfo> found;
    for (const platform::Process& p : platform::list_processes())
        found.append({p.pid, p.parent, QString::fromStdString(p.name),
                      QString::fromStdString(p.command_line)});
    return found;
}

bool alive(qint64 pid) {
    return platform::process_exists(pid);
}
#else
namespace {

// A process can end between the directory listing and the read. Its file then yields an empty
// array, which processes() skips and alive() takes as gone.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

QList<ProcessInfo> processes() {
    QList<ProcessInfo> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks and brackets, so cut at the last ')'.
        const QByteArray stat = read_all(QStringLiteral("/proc/%1/stat").arg(pid));
        // In "7 (sh) S 1" the last bracket is at 5, so the state is at 7 and the parent pid is the
        // second field from there. The size check keeps that index within the array.
        const qsizetype open = stat.indexOf('('), close = stat.lastIndexOf(')');
        if (open < 0 || close < open || stat.size() < close + 3 || stat[close + 2] == 'Z')
            continue;
        QByteArray cmdline = read_all(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The kernel separates arguments with NUL bytes; the one after the last argument becomes a
        // blank that trimmed() drops.
        cmdline.replace('\0', ' ');
        found.append({pid, stat.mid(close + 2).split(' ').value(1).toLongLong(),
                      QString::fromUtf8(stat.mid(open + 1, close - open - 1)),
                      QString::fromUtf8(cmdline.trimmed())});
    }
    return found;
}

bool alive(qint64 pid) {
    const QByteArray stat = read_all(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    // An unreadable stat file gives close = -1, hence false.
    return close > 0 && stat.size() > close + 2 && stat[close + 2] != 'Z';
}
#endif

int count_named(const QString& needle) {
    int n = 0;
    for (const ProcessInfo& p : processes())
        n += p.name.contains(needle, Qt::CaseInsensitive) ? 1 : 0;
    return n;
}

QList<ProcessInfo> browsers_on(const QString& profile_dir) {
    QList<ProcessInfo> found;
    // Matches the flag and its folder written as one argument, joined by the equals sign.
    const QString flag = QStringLiteral("--user-data-dir=") + profile_dir;
    for (const ProcessInfo& p : processes())
        if (p.command_line.contains(flag))
            found.append(p);
    return found;
}

} // namespace kargolan::test
