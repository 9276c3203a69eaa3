#pragma once

#include "net/http_client.h"

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <optional>

namespace kargolan::notify {

inline constexpr char BOT_API_BASE[] = "https://api.telegram.org";
// Both for establishing the connection and for each silence while the request and its
// answer travel.
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};
// The whole answer, however it trickles in: the Bot API's few hundred bytes come at once.
inline constexpr std::chrono::milliseconds SEND_TOTAL_TIMEOUT{30000};
// Longest text of one sendMessage, in Unicode code points.
inline constexpr qsizetype MESSAGE_LIMIT = 4000;

// Where and how long to talk to the Bot API. The program uses the defaults; tests point it
// at a loopback fake.
struct TelegramEndpoint {
    QString base = QString::fromLatin1(BOT_API_BASE);
    std::chrono::milliseconds timeout = SEND_TIMEOUT;
    std::chrono::milliseconds total_timeout = SEND_TOTAL_TIMEOUT;
    // Trusted in addition to the system's store (a test server's own certificate).
    QList<QSslCertificate> extra_ca_certificates = {};
    // Unset: the proxy the system configures for the address, if any.
    std::optional<QNetworkProxy> proxy = std::nullopt;
    // Unset: the system's resolver.
    net::Resolver resolver = {};
};

// Reads and trims token and chat ID from the window, posts one sendMessage and returns true
// only when the Bot API accepted it (HTTP 2xx with "ok": true). Every problem becomes one
// log line, "⚠️ Telegram не заполнен" or "⚠️ Telegram ошибка: ..." with the
// token masked. Blocks only the calling thread, which needs no running event loop. Never throws.
bool send_to_telegram(const QString& message, const TelegramEndpoint& endpoint = {});

} // namespace kargolan::notify
