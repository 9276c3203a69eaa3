/*
 * Puts a handler in front of Qt's current one that stores each message's text under a mutex, then
 * passes the message on.
 */
#include "qt_messages.h"

#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace kargolan::test {
namespace {

// Any thread may print.
std::mutex lock;
QStringList kept;
QtMessageHandler previous = nullptr;

void keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    {
        // Released before the previous handler runs, so slow printing holds up no other thread
        // here.
        std::lock_guard guard(lock);
        kept.append(text);
    }
    if (previous)
        previous(type, context, text);
}

} // namespace

void capture_qt_messages() {
    previous = qInstallMessageHandler(keep);
}

QString qt_messages() {
    std::lock_guard guard(lock);
    return kept.join(QLatin1Char('\n'));
}

void forget_qt_messages() {
    std::lock_guard guard(lock);
    kept.clear();
}

} // namespace kargolan::test
