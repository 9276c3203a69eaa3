#include "notify/telegram.h"

#include "notify/refusals.h"
#include "ui/window_access.h"

#include <exception>

namespace kargolan::notify {
namespace {

const QString FAILURE_PREFIX = QStringLiteral("⚠️ Telegram ошибка: ");

// The limit counts code points, while QString counts UTF-16 units. A surrogate pair is stepped
// over as a whole, so an emoji is not cut in half: with a limit of 2, a letter, an emoji and a
// letter give 1 + 2 = 3 units and keep the first two characters. A lone surrogate counts as one.
QString cut_message(const QString& text) {
    qsizetype units = 0;
    for (qsizetype points = 0; units < text.size() && points < MESSAGE_LIMIT; ++points) {
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() &&
                          text[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

// chat_id then text, each UTF-8 and percent-encoded: only unreserved characters stay as
// they are, so '&', '+', '=' and line feeds survive the trip.
QByteArray form_body(const QString& chat, const QString& text) {
    // The text is cut before it is encoded, so the escapes do not use up the limit: one Cyrillic
    // letter becomes six bytes, as in "%D0%B0".
    return "chat_id=" + chat.toUtf8().toPercentEncoding() +
           "&text=" + cut_message(text).toUtf8().toPercentEncoding();
}

// The last resort of a function that never throws: even a failing log line is swallowed.
void report(const QString& text) noexcept {
    // An exception that left a noexcept function would end the program.
    try {
        ui::log(text);
    } catch (...) {
    }
}

} // namespace

bool send_to_telegram(const QString& message, const TelegramEndpoint& endpoint) {
    QString token;
    try {
        token = ui::read_tg_token().trimmed();
        const QString chat = ui::read_tg_chat().trimmed();
        if (token.isEmpty() || chat.isEmpty()) {
            ui::log(QStringLiteral("⚠️ Telegram не заполнен"));
            return false;
        }
        const net::Response reply = call_bot_api(
            {"POST", QStringLiteral("sendMessage"), "application/x-www-form-urlencoded",
             form_body(chat, message), QStringLiteral("сообщение не отправлено")},
            token, endpoint);
        const QString failure = api_failure(reply, explain_refusal);
        if (failure.isEmpty())
            return true;
        // Masked over the whole line, as its last step.
        report(masked(FAILURE_PREFIX + failure, token));
    } catch (const std::exception& e) {
        report(masked(FAILURE_PREFIX + QString::fromUtf8(e.what()), token));
    } catch (...) {
        report(FAILURE_PREFIX + QStringLiteral("неизвестная ошибка"));
    }
    return false;
}

} // namespace kargolan::notify
