#include "polling/session_end.h"

#include "notify/telegram.h"
#include "platform/platform.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace kargolan::polling {
namespace {

WorkerSettings session_settings;
bool ending = false; // UI thread only

// The message goes out from a thread of its own while this one waits in a local loop: the
// notifier reads the token and the chat from the window, which only the UI thread can answer,
// and a Bot API that does not answer must not hold the end up beyond the wait.
void tell_the_chat() {
    const WorkerState state = worker_state();
    if (state != WorkerState::Starting && state != WorkerState::Polling)
        return;
    QEventLoop wait;
    QThread* sender = QThread::create([endpoint = session_settings.telegram] {
        notify::send_to_telegram(session_end_message(), endpoint);
    });
    QObject::connect(sender, &QThread::finished, &wait, &QEventLoop::quit);
    QTimer::singleShot(SESSION_END_WAIT, Qt::PreciseTimer, &wait, &QEventLoop::quit);
    sender->start();
    wait.exec(QEventLoop::ExcludeUserInputEvents);
    // The thread is not waited for beyond that: the program ends next.
}

// Also when the session's end comes again while the first one waits (Windows sends it to each
// of the program's windows).
void end_session() {
    if (ending)
        return;
    ending = true;
    tell_the_chat();
    std::fflush(nullptr);
    platform::end_now(0);
}

struct SessionFilter : QAbstractNativeEventFilter {
    bool nativeEventFilter(const QByteArray&, void* message, qintptr* result) override {
        if (!platform::is_session_end(message))
            return false;
        end_session();
        *result = 0;
        return true;
    }
};

} // namespace

QString session_end_message() {
#ifdef Q_OS_WIN
    const QString why = QStringLiteral("Windows завершает работу или перезагружается");
#else
    const QString why = QStringLiteral("компьютер завершает работу или перезагружается");
#endif
    return QStringLiteral("⛔ Kargolan останавливается: %1, грузы больше не проверяются. После "
                          "перезагрузки откройте Kargolan и нажмите «▶ Запустить».")
        .arg(why);
}

void end_with_the_session(const WorkerSettings& settings) {
    session_settings = settings;
    static SessionFilter filter;
    QCoreApplication::instance()->installNativeEventFilter(&filter);
    if (const int fd = platform::termination_fd(); fd >= 0) {
        auto* notifier =
            new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { end_session(); });
    }
}

} // namespace kargolan::polling
