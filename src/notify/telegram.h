#pragma once

#include "notify/bot_api.h"

#include <QString>

namespace kargolan::notify {

// Longest text of one sendMessage, in Unicode code points.
inline constexpr qsizetype MESSAGE_LIMIT = 4000;

// Reads and trims token and chat ID from the window, posts one sendMessage and returns true
// only when the Bot API accepted it (HTTP 2xx with "ok": true). Every problem becomes one
// log line, "⚠️ Telegram не заполнен" or "⚠️ Telegram ошибка: ..." with the
// token masked. Blocks only the calling thread, which needs no running event loop. Never throws.
bool send_to_telegram(const QString& message, const TelegramEndpoint& endpoint = {});

} // namespace kargolan::notify
