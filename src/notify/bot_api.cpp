/*
 * Builds the address for one Bot API method, sends a single request over a connection made for
 * that call, and turns whatever goes wrong into Russian text. Failures fall into two groups: a
 * transport error is thrown with a worded reason, while an answer that did arrive is returned
 * whatever its status and judged separately by api_failure. Neither path hides the token, so a
 * caller passes its finished text through masked before showing it. Nothing is kept between calls.
 */
#include "notify/bot_api.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kargolan::notify {
namespace {

const QString MASK = QStringLiteral("***");

// Appends to the path base already has, so a base with a path prefix keeps it: base path "/x",
// token "1:a" and getUpdates give "/x/bot1:a/getUpdates".
QUrl method_url(const QString& base, const QString& token, const QString& method) {
    QUrl url(base);
    // Decoded mode: whatever the user typed into the token is escaped, not parsed.
    url.setPath(url.path() + QStringLiteral("/bot") + token + u'/' + method, QUrl::DecodedMode);
    return url;
}

// Seconds are used only when they come out whole, so the limit shown is exact: 10000 gives "10 с",
// 1500 gives "1500 мс".
QString duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return QStringLiteral("%1 с").arg(d.count() / 1000);
    return QStringLiteral("%1 мс").arg(d.count());
}

// Picks the largest unit that divides the size without remainder, never rounding: 16777216 gives
// "16 МБ", 1572864 gives "1536 КБ", 1500 gives "1500 байт".
QString size_text(qsizetype bytes) {
    constexpr qsizetype KB = 1024, MB = 1024 * KB;
    if (bytes >= MB && bytes % MB == 0)
        return QStringLiteral("%1 МБ").arg(bytes / MB);
    if (bytes >= KB && bytes % KB == 0)
        return QStringLiteral("%1 КБ").arg(bytes / KB);
    return QStringLiteral("%1 байт").arg(bytes);
}

// Our words for a connection that failed, the technical text in parentheses.
QString transport_failure(const net::Error& e, const net::Endpoint& endpoint,
                          const QString& undone) {
    const QString technical = QStringLiteral(" (") + QString::fromUtf8(e.what()) + u')';
    switch (e.cause) {
    case net::Cause::NameNotFound:
        // A SOCKS5 proxy looks the name up itself, and says the same when its rules refuse it.
        if (endpoint.proxy.type() == QNetworkProxy::Socks5Proxy)
            return QStringLiteral("прокси-сервер не нашёл сервер %1 или не пропустил к нему, "
                                  "проверьте настройки прокси")
                       .arg(endpoint.host) +
                   technical;
        return QStringLiteral("сервер %1 не найден, проверьте подключение к интернету")
                   .arg(endpoint.host) +
               technical;
    case net::Cause::Refused:
        return QStringLiteral("сервер отказал в соединении, проверьте подключение к интернету "
                              "и прокси") +
               technical;
    case net::Cause::Closed:
        // Only Stage::Reading means part of an answer came; the other stages share the second
        // wording.
        return (e.stage == net::Stage::Reading
                    ? QStringLiteral("сервер закрыл соединение посреди ответа")
                    : QStringLiteral("сервер закрыл соединение, не ответив")) +
               technical;
    // The stage decides which limit ran out, so the text names the same value that net was given
    // for that wait.
    case net::Cause::TimedOut:
        return (e.stage == net::Stage::Connecting
                    ? QStringLiteral("не удалось подключиться к серверу за ") +
                          duration_text(endpoint.connect_timeout)
                    : QStringLiteral("нет ответа от сервера за ") +
                          duration_text(endpoint.silence_timeout)) +
               technical;
    case net::Cause::Certificate:
        return QStringLiteral("сертификат сервера не признан доверенным, ") + undone +
               QStringLiteral("; проверьте дату и время компьютера") + technical;
    case net::Cause::ProxyRefused:
        return QStringLiteral("прокси-сервер не пропустил соединение, проверьте настройки "
                              "прокси") +
               technical;
    case net::Cause::ProxyAuth:
        return QStringLiteral("прокси-сервер требует логин и пароль или не принял их, "
                              "проверьте настройки прокси") +
               technical;
    case net::Cause::NotHttp:
        return QStringLiteral("сервер ответил не по протоколу HTTP") + technical;
    case net::Cause::TooLarge:
        return QStringLiteral("ответ сервера больше %1, он не прочитан")
                   .arg(size_text(endpoint.answer_limit)) +
               technical;
    case net::Cause::TooSlow:
        return QStringLiteral("ответ сервера не пришёл целиком за ") +
               duration_text(endpoint.exchange_timeout) + technical;
    case net::Cause::Other:
        break;
    }
    return QStringLiteral("сбой сети") + technical;
}

} // namespace

net::Response call_bot_api(const BotRequest& request, const QString& token,
                           const TelegramEndpoint& endpoint) {
    const QUrl url = method_url(endpoint.base, token, request.method);
    // Declared outside the try because the handler quotes its host and limits. The single timeout
    // serves both connecting and silence; endpoint_for then adds host, port and scheme and leaves
    // these settings as they are.
    net::Endpoint where;
    where.connect_timeout = endpoint.timeout;
    where.silence_timeout = endpoint.timeout;
    where.exchange_timeout = endpoint.total_timeout;
    where.resolver = endpoint.resolver;
    where.extra_ca_certificates = endpoint.extra_ca_certificates;
    where = net::endpoint_for(url, where);
    where.proxy = endpoint.proxy ? *endpoint.proxy : net::system_proxy(url);
    try {
        net::Connection connection(where);
        // Path only, in its escaped form, since this becomes part of the request's start line; a
        // query in the base would not be sent.
        const QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        return connection.exchange(
            net::make_request(request.verb, target, where, request.content_type, request.body));
    } catch (const net::Error& e) {
        throw std::runtime_error(transport_failure(e, where, request.undone).toStdString());
    }
}

QString api_failure(const net::Response& reply, Explain explain) {
    const int status = reply.status;
    // Asked before anything else, even for a success, so explain must return an empty text for an
    // answer it does not recognise as a refusal.
    if (QString plain = explain(status, reply.body); !plain.isEmpty())
        return plain;
    const QJsonDocument json = QJsonDocument::fromJson(reply.body);
    const QString http = QStringLiteral("HTTP %1").arg(status);
    // A proxy or gateway may answer with a page of its own; the status line is then all there is
    // to quote, as in "HTTP 502 Bad Gateway, ответ не в формате JSON".
    if (!json.isObject()) {
        const QString phrase = QString::fromLatin1(reply.reason).trimmed();
        return (phrase.isEmpty() ? http : http + QLatin1Char(' ') + phrase) +
               QStringLiteral(", ответ не в формате JSON");
    }
    const QJsonObject answer = json.object();
    const bool ok = answer.value(QLatin1String("ok")).toBool(false);
    // Both signs must agree: "ok": true under a status such as 302 still counts as a failure and
    // gets the "неожиданный ответ" text below unless the answer has a description.
    if (ok && status >= 200 && status < 300)
        return {};
    QString description = answer.value(QLatin1String("description")).toString();
    if (description.isEmpty())
        description = ok ? QStringLiteral("неожиданный ответ") : QStringLiteral("ok: false");
    const QJsonValue retry =
        answer.value(QLatin1String("parameters")).toObject().value(QLatin1String("retry_after"));
    // Adds the wait only when the description lacks it: "Too Many Requests" with retry_after 5 and
    // status 429 ends as "Too Many Requests, retry after 5 (HTTP 429)". Without "parameters" the
    // value is undefined and fails isDouble.
    if (retry.isDouble() && !description.contains(QLatin1String("retry after")))
        description += QStringLiteral(", retry after %1").arg(retry.toInteger());
    return description + QStringLiteral(" (") + http + QLatin1Char(')');
}

QString masked(QString text, const QString& token) {
    if (token.isEmpty())
        return text;
    QUrl as_path;
    as_path.setPath(QStringLiteral("/bot") + token, QUrl::DecodedMode);
    // mid(4) cuts off the "/bot" put in front above. The spellings can differ: for "12:ab"
    // toPercentEncoding gives "12%3Aab", while a path keeps the colon.
    QStringList forms = {token, QString::fromLatin1(QUrl::toPercentEncoding(token)),
                         as_path.path(QUrl::FullyEncoded).mid(4),
                         as_path.path(QUrl::PrettyDecoded).mid(4), as_path.toString().mid(4)};
    forms.removeDuplicates();
    // Longest first, because one spelling can begin another: for the token "5%", replacing it
    // before "5%25" would leave "***25" in the text.
    std::sort(forms.begin(), forms.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& form : std::as_const(forms))
        if (!form.isEmpty())
            text.replace(form, MASK);
    return text;
}

} // namespace kargolan::notify
