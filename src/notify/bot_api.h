#pragma once

#include "net/http_client.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

// What every call of the Bot API shares: where it goes, the one transport, the failure texts
// and the masking of the token.
namespace kargolan::notify {

inline constexpr char BOT_API_BASE[] = "https://api.telegram.org";
// Both for establishing the connection and for each silence while the request and its
// answer travel.
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{10000};
// The whole answer, however it trickles in: the Bot API's few hundred bytes come at once.
inline constexpr std::chrono::milliseconds SEND_TOTAL_TIMEOUT{30000};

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

struct BotRequest {
    QByteArray verb; // GET or POST
    QString method;  // of the Bot API: sendMessage, getUpdates
    QByteArray content_type = {};
    QByteArray body = {};
    QString undone; // what does not happen when the server is not trusted, for its text
};

// Puts one request to the Bot API on the wire over a connection of its own, never again: the
// system's proxy unless endpoint names one, endpoint's limits, TLS verified. Returns the
// answer whatever its status. Throws std::runtime_error saying in Russian why none came; the
// text may hold the token.
net::Response call_bot_api(const BotRequest& request, const QString& token,
                           const TelegramEndpoint& endpoint);

// An explanation of a refusal for one method (see refusals.h).
using Explain = QString (*)(int status, const QByteArray& answer);

// What the Bot API said against the request, or an empty text when it took it (HTTP 2xx with
// "ok": true). Known refusals in `explain`'s words, others in the API's own.
QString api_failure(const net::Response& reply, Explain explain);

// text with the token replaced by "***" in every spelling that Qt may put into a text: as
// typed, and as it shows up inside a rendered address.
QString masked(QString text, const QString& token);

} // namespace kargolan::notify
