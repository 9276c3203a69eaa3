#include "process_probe.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <unistd.h>

namespace kargolan::test {

QList<ProcessInfo> descendants(qint64 root) {
    if (root == 0)
        root = ::getpid();
    QHash<qint64, QList<ProcessInfo>> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks and brackets, so cut at the last ')'.
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        const qint64 ppid = rest.value(1).toLongLong();
        children[ppid].append({pid, QString::fromUtf8(line.mid(open + 1, close - open - 1))});
    }
    QList<ProcessInfo> found;
    QList<qint64> todo{root};
    while (!todo.isEmpty()) {
        const qint64 parent = todo.takeLast();
        for (const ProcessInfo& child : children.value(parent)) {
            found.append(child);
            todo.append(child.pid);
        }
    }
    return found;
}

bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.size() > close + 2 && line[close + 2] != 'Z';
}

int count_named(const QString& needle, qint64 root) {
    int n = 0;
    for (const ProcessInfo& p : descendants(root))
        n += p.name.contains(needle, Qt::CaseInsensitive) ? 1 : 0;
    return n;
}

} // namespace kargolan::test
