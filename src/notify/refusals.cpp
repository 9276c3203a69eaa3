#include "notify/refusals.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kargolan::notify {
namespace {

// A row applies when the status is equal and the words occur anywhere in the description; the
// first such row wins.
struct Refusal {
    int status;
    QLatin1StringView words; // found in the description, case aside
    const char16_t* advice;
};

// The Bot API words its refusals in English and only the description tells them apart.
const Refusal REFUSALS[] = {
    {400, QLatin1StringView("chat not found"),
     u"чат не найден: проверьте Chat ID, а для группы сначала добавьте в неё бота"},
    {400, QLatin1StringView("message is too long"),
     u"сообщение слишком длинное для Telegram и не отправлено: если это повторяется, "
     u"сообщите разработчику"},
    {403, QLatin1StringView("bot can't initiate conversation"),
     u"бот не может написать первым: откройте бота в Telegram и нажмите «Start» "
     u"или «Запустить»"},
    {403, QLatin1StringView("bot was blocked by the user"),
     u"пользователь заблокировал бота: откройте чат с ботом в Telegram и разблокируйте его"},
    {403, QLatin1StringView("bot was kicked"),
     u"бота удалили из группы: добавьте бота в группу снова"},
    {403, QLatin1StringView("bot is not a member"),
     u"бота нет в этой группе или канале: добавьте его туда"},
    {403, QLatin1StringView("user is deactivated"),
     u"аккаунт получателя удалён: укажите в Chat ID другой чат"},
};

// retry_after from the parameters, else the number in "retry after N"; 0 if neither.
qint64 seconds_to_wait(const QJsonObject& json, const QString& description) {
    // A missing or mistyped member turns into an empty object or value here, so the chain needs no
    // checks of its own.
    const QJsonValue retry =
        json.value(QLatin1String("parameters")).toObject().value(QLatin1String("retry_after"));
    // Zero, a negative number or a fraction is passed over, and the text is tried instead.
    if (retry.isDouble() && retry.toInteger() > 0)
        return retry.toInteger();
    // Read by hand: a QRegularExpression matched on a worker thread kept the process from
    // ending under wine.
    const QLatin1StringView words("retry after ");
    const qsizetype at = description.indexOf(words, 0, Qt::CaseInsensitive);
    if (at < 0)
        return 0;
    // In "Too Many Requests: retry after 35" the words start at 19 and are 12 long, so the digits
    // start at 31 and end stops at 33.
    qsizetype end = at + words.size();
    while (end < description.size() && description.at(end) >= u'0' && description.at(end) <= u'9')
        ++end;
    // Gives 0 when no digit follows or the number does not fit, which the caller treats as no time
    // given.
    return description.mid(at + words.size(), end - at - words.size()).toLongLong();
}

QString token_advice(int status) {
    if (status == 401)
        return QStringLiteral("токен бота неверен или отозван: скопируйте токен у @BotFather "
                              "заново");
    // The Bot API has no such bot address: a token cut short, or pasted with the "bot" of the
    // address in front of it.
    if (status == 404)
        return QStringLiteral("токен бота неверен: скопируйте токен у @BotFather заново, "
                              "целиком и без «bot» в начале");
    return {};
}

// Telegram's own wait when it names one, else `otherwise`.
QString wait_asked(const QJsonObject& json, const QString& description, const QString& otherwise) {
    const qint64 wait = seconds_to_wait(json, description);
    return wait > 0 ? QStringLiteral("Telegram просит подождать %1 с").arg(wait) : otherwise;
}

QString send_advice(int status, const QJsonObject& json, const QString& description) {
    if (QString token = token_advice(status); !token.isEmpty())
        return token;
    if (status == 429)
        return wait_asked(json, description, QStringLiteral("Telegram просит писать реже")) +
               QStringLiteral(": сообщения идут слишком часто, увеличьте интервал");
    if (status == 400 &&
        description.contains(QLatin1String("upgraded to a supergroup"), Qt::CaseInsensitive)) {
        const QJsonValue id = json.value(QLatin1String("parameters"))
                                  .toObject()
                                  .value(QLatin1String("migrate_to_chat_id"));
        return id.isDouble() ? QStringLiteral("группа стала супергруппой и получила новый ID: "
                                              "впишите в Chat ID %1")
                                   .arg(id.toInteger())
                             : QStringLiteral("группа стала супергруппой и получила новый ID: "
                                              "узнайте его заново и впишите в Chat ID");
    }
    if (status >= 500 && status < 600)
        return QStringLiteral("сбой на стороне Telegram: попробуйте позже, следующая проверка "
                              "отправит сообщение снова");
    for (const Refusal& r : REFUSALS)
        if (r.status == status && description.contains(r.words, Qt::CaseInsensitive))
            return QString::fromUtf16(r.advice);
    return {};
}

QString updates_advice(int status, const QJsonObject& json, const QString& description) {
    if (QString token = token_advice(status); !token.isEmpty())
        return token;
    // While a webhook is set, Telegram delivers the bot's updates there and to nobody else.
    if (status == 409 && description.contains(QLatin1String("webhook"), Qt::CaseInsensitive))
        return QStringLiteral("у этого бота включён webhook: пока он включён, Telegram не "
                              "показывает программе чаты бота. Отключите webhook там, где его "
                              "включали (в другой программе или сервисе), или создайте для "
                              "Kargolan отдельного бота у @BotFather");
    if (status == 409 &&
        description.contains(QLatin1String("other getUpdates request"), Qt::CaseInsensitive))
        return QStringLiteral("сообщения этого бота сейчас читает другая программа: закройте "
                              "её или создайте для Kargolan отдельного бота у @BotFather");
    if (status == 429)
        return wait_asked(json, description, QStringLiteral("Telegram просит подождать")) +
               QStringLiteral(": нажмите «Найти ID чата» снова чуть позже");
    if (status >= 500 && status < 600)
        return QStringLiteral("сбой на стороне Telegram: нажмите «Найти ID чата» снова чуть "
                              "позже");
    return {};
}

using Advise = QString (*)(int status, const QJsonObject& json, const QString& description);

QString explain(int status, const QByteArray& answer, Advise advise) {
    const QJsonObject json = QJsonDocument::fromJson(answer).object();
    const QString description = json.value(QLatin1String("description")).toString().trimmed();
    const QString advice = advise(status, json, description);
    if (advice.isEmpty())
        return {};
    const QString http = QStringLiteral("HTTP %1").arg(status);
    return advice + QStringLiteral(" (") +
           (description.isEmpty() ? http : description + QStringLiteral(", ") + http) +
           QLatin1Char(')');
}

} // namespace

QString explain_refusal(int status, const QByteArray& answer) {
    return explain(status, answer, send_advice);
}

QString explain_updates_refusal(int status, const QByteArray& answer) {
    return explain(status, answer, updates_advice);
}

} // namespace kargolan::notify
