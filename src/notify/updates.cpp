#include "notify/updates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <cmath>
#include <stdexcept>

namespace kargolan::notify {
namespace {

// The update's kinds that carry a chat, each under "chat".
const char* const CHAT_CARRIERS[] = {"message", "edited_message", "channel_post", "my_chat_member"};

QString text_of(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().trimmed();
}

QString kind_of(const QString& type) {
    if (type == u"private")
        return QStringLiteral("личный чат");
    if (type == u"group" || type == u"supergroup")
        return QStringLiteral("группа");
    if (type == u"channel")
        return QStringLiteral("канал");
    return QStringLiteral("чат"); // a kind newer than this program
}

QString name_of(const QJsonObject& chat) {
    QStringList parts;
    const QString title = text_of(chat, "title");
    if (!title.isEmpty())
        parts << title;
    else
        parts << text_of(chat, "first_name") << text_of(chat, "last_name");
    if (const QString user = text_of(chat, "username"); !user.isEmpty())
        parts << QLatin1Char('@') + user;
    parts.removeAll(QString());
    return parts.join(u' ');
}

// The whole number the Bot API wrote, as text; empty when it is none.
QString id_of(const QJsonValue& id) {
    if (!id.isDouble())
        return {};
    const double value = id.toDouble();
    if (std::floor(value) != value)
        return {};
    return QString::number(id.toInteger());
}

// The bot is out of the chat: it left, was removed, or the person blocked it.
bool bot_gone(const QJsonObject& membership) {
    const QString status = membership.value(QLatin1String("new_chat_member"))
                               .toObject()
                               .value(QLatin1String("status"))
                               .toString();
    return status == u"left" || status == u"kicked";
}

} // namespace

QList<FoundChat> chats_in_updates(const QByteArray& answer) {
    const QJsonDocument json = QJsonDocument::fromJson(answer);
    if (!json.isObject())
        throw std::runtime_error("ответ Telegram не в формате JSON");
    const QJsonObject top = json.object();
    if (!top.value(QLatin1String("ok")).toBool(false)) {
        const QString description = text_of(top, "description");
        throw std::runtime_error(
            (QStringLiteral("Telegram не выдал обновления бота (") +
             (description.isEmpty() ? QStringLiteral("ok: false") : description) + u')')
                .toStdString());
    }
    const QJsonValue result = top.value(QLatin1String("result"));
    if (!result.isArray())
        throw std::runtime_error("в ответе Telegram нет списка обновлений");

    // The Bot API lists updates oldest first; a chat's newest update decides.
    const QJsonArray updates = result.toArray();
    QList<FoundChat> chats;
    QSet<QString> seen;
    for (auto it = updates.end(); it != updates.begin();) {
        const QJsonObject update = (*--it).toObject();
        for (const char* carrier : CHAT_CARRIERS) {
            const QJsonObject part = update.value(QLatin1String(carrier)).toObject();
            const QJsonObject chat = part.value(QLatin1String("chat")).toObject();
            const QString id = id_of(chat.value(QLatin1String("id")));
            if (id.isEmpty() || seen.contains(id))
                continue;
            seen.insert(id);
            if (qstrcmp(carrier, "my_chat_member") == 0 && bot_gone(part))
                continue;
            chats.append({id, kind_of(text_of(chat, "type")), name_of(chat)});
        }
    }
    return chats;
}

QString chat_label(const FoundChat& chat) {
    if (chat.name.isEmpty())
        return chat.kind;
    return chat.kind + QStringLiteral(" «") + chat.name + QStringLiteral("»");
}

} // namespace kargolan::notify
