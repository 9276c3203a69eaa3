#include "notify/chat_finder.h"

#include "notify/refusals.h"
#include "notify/updates.h"
#include "ui/main_window.h"
#include "ui/window_access.h"

#include <QAction>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <exception>
#include <stdexcept>

namespace kargolan::notify {
namespace {

std::atomic<bool> busy = false;

const QString ERROR_TITLE = QStringLiteral("Ошибка");

// What to do when the bot has heard from nobody yet.
const QString NO_CHATS =
    QStringLiteral("Бот не получал сообщений за последние сутки, поэтому ID чата не найден.\n\n"
                   "• Личный чат: откройте бота в Telegram и нажмите «Start» или отправьте "
                   "ему любое сообщение.\n"
                   "• Группа: добавьте бота в группу и отправьте в ней /start.\n\n"
                   "Затем снова нажмите «Найти ID чата».");

// The chats the bot's updates show. Throws std::runtime_error in the user's words, the token
// not yet masked.
QList<FoundChat> read_chats(const QString& token, const TelegramEndpoint& endpoint) {
    // No offset, nor anything else that would confirm the updates: the next press, and a look
    // at getUpdates by hand, still see them.
    const net::Response reply = call_bot_api(
        {"GET", QStringLiteral("getUpdates"), {}, {}, QStringLiteral("чаты бота не получены")},
        token, endpoint);
    if (const QString failure = api_failure(reply, explain_updates_refusal); !failure.isEmpty())
        throw std::runtime_error(failure.toStdString());
    return chats_in_updates(reply.body);
}

void put_into_field(const FoundChat& chat, const QString& how) {
    ui::write_tg_chat(chat.id);
    ui::log(QStringLiteral("🔎 ") + how + chat_label(chat) + QStringLiteral(", ID ") + chat.id);
}

void find_chat_id(const TelegramEndpoint& endpoint) {
    const QString token = ui::read_tg_token().trimmed();
    if (token.isEmpty()) {
        ui::show_error(ERROR_TITLE, QStringLiteral("Сначала вставьте токен бота"));
        return;
    }
    QList<FoundChat> chats;
    try {
        chats = read_chats(token, endpoint);
    } catch (const std::exception& e) {
        QString why = QString::fromUtf8(e.what());
        if (!why.isEmpty())
            why[0] = why[0].toUpper();
        ui::show_error(ERROR_TITLE, masked(QStringLiteral("ID чата не найден.\n\n") + why, token));
        return;
    }
    if (chats.isEmpty()) {
        ui::show_info(QStringLiteral("ID чата не найден"), NO_CHATS);
        return;
    }
    if (chats.size() == 1)
        return put_into_field(chats.front(), QStringLiteral("Найден чат: "));
    QStringList rows;
    for (const FoundChat& chat : std::as_const(chats))
        rows << chat_label(chat) + QStringLiteral(": ") + chat.id;
    const std::optional<qsizetype> row =
        ui::choose(QStringLiteral("Выберите чат"),
                   QStringLiteral("Бот знает несколько чатов, новые сверху. Выберите тот, "
                                  "в который отправлять грузы:"),
                   rows);
    if (row)
        put_into_field(chats.at(*row), QStringLiteral("Выбран чат: "));
}

} // namespace

void start_chat_finder(const TelegramEndpoint& endpoint) {
    if (busy.exchange(true))
        return;
    // A QThread, as the polling worker's: Qt tears down its network objects on it as it ends.
    // Never waited for: closing the window ends the program at once.
    QThread* thread = QThread::create([endpoint] {
        try {
            find_chat_id(endpoint);
        } catch (...) {
            // A window operation that failed: there is nobody left to tell.
        }
        busy = false;
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

bool chat_finder_busy() {
    return busy;
}

void connect_chat_finder(const ui::MainWindow& window, const TelegramEndpoint& endpoint) {
    QObject::connect(window.find_chat_action, &QAction::triggered, window.find_chat_action,
                     [endpoint] { start_chat_finder(endpoint); });
}

} // namespace kargolan::notify
