#pragma once

#include <QList>
#include <QString>

// What the browser tests need to see of the process table, read from /proc (on Windows
// through the program's own process table). ChromeDriver
// runs detached from the program, so tests find it by name and the browser by its profile.
namespace kargolan::test {

struct ProcessInfo {
    qint64 pid = 0;
    qint64 ppid = 0;
    QString name;
    QString command_line; // arguments joined with blanks
};

// Every running process (zombies left out).
QList<ProcessInfo> processes();

// Running processes with `needle` in their name, case ignored.
int count_named(const QString& needle);

// Browser processes started on this profile folder.
QList<ProcessInfo> browsers_on(const QString& profile_dir);

// Running: not gone and not a zombie waiting for its parent.
bool alive(qint64 pid);

} // namespace kargolan::test
