#include "ui/one_copy.h"

#include "platform/platform.h"
#include "ui/main_window.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QWidget>

#include <cstdio>

namespace kargolan::ui {
namespace {

// A later copy is done within a second of its start: the lock, the connection and the talk
// with the running copy take this long at most, the lock itself a part of it.
constexpr int LATER_COPY_MS = 800;
constexpr int LOCK_MS = 300;
const QByteArray FORWARD = "forward\n";

// The user's own runtime folder where there is one. Windows' pipes are named, not files.
QString meeting_folder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QDir(runtime).exists() ? runtime : QDir::tempPath();
}

QString server_address(const QString& name) {
#ifdef Q_OS_WIN
    return name;
#else
    return meeting_folder() + QLatin1Char('/') + name;
#endif
}

// The later copy's side. The running one tells its process id first: this copy, which the user
// has just started, may hand the foreground on to it, which Windows refuses a program in the
// background.
void ask_to_come_forward(QLocalSocket& running, const QDeadlineTimer& deadline) {
    const auto read_line = [&] {
        while (!running.canReadLine() && running.state() == QLocalSocket::ConnectedState &&
               !deadline.hasExpired())
            running.waitForReadyRead(int(deadline.remainingTime()));
        return running.canReadLine() ? running.readLine().trimmed() : QByteArray();
    };
    bool number = false;
    const qint64 pid = read_line().toLongLong(&number);
    if (number)
        platform::allow_foreground(pid);
    running.write(FORWARD);
    running.waitForBytesWritten(int(deadline.remainingTime()));
    read_line(); // it has come forward: nothing is left to allow once this copy is gone
}

// The running copy's side, for one later copy.
void answer(QLocalSocket* later) {
    QObject::connect(later, &QLocalSocket::disconnected, later, &QObject::deleteLater);
    QObject::connect(later, &QLocalSocket::readyRead, later, [later] {
        if (!later->canReadLine())
            return;
        if (later->readLine() == FORWARD)
            if (QWidget* window = main_window().app)
                bring_forward(window);
        later->write("done\n");
        later->disconnectFromServer();
    });
    later->write(QByteArray::number(platform::current_pid()) + '\n');
}

} // namespace

QString one_copy_name() {
    return QStringLiteral("kargolan-") + QString::fromStdString(platform::session_name());
}

bool claim_the_one_copy(const QString& name) {
    const QDeadlineTimer deadline(LATER_COPY_MS);
    // Held while this copy looks for a running one and, finding none, begins to answer: of two
    // copies started at once, the later one finds the first. A lock whose holder died is free.
    QLockFile lock(meeting_folder() + QLatin1Char('/') + name + QStringLiteral(".lock"));
    lock.tryLock(LOCK_MS); // or looks all the same: it is never held for long
    const QString address = server_address(name);
    QLocalSocket running;
    running.connectToServer(address);
    if (running.waitForConnected(int(deadline.remainingTime()))) {
        lock.unlock();
        ask_to_come_forward(running, deadline);
        return false;
    }
    // A crashed copy's socket file (on Unix) answers nobody, but would be in the way.
    QLocalServer::removeServer(address);
    auto* server = new QLocalServer(qApp);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(server, &QLocalServer::newConnection, server, [server] {
        while (QLocalSocket* later = server->nextPendingConnection())
            answer(later);
    });
    if (!server->listen(address))
        std::fprintf(stderr, "kargolan: a second copy will not find this one: %s\n",
                     server->errorString().toLocal8Bit().constData());
    return true;
}

void bring_forward(QWidget* window) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow() && child->isVisible()) {
            child->raise();
            child->activateWindow();
        }
}

} // namespace kargolan::ui
