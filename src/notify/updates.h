#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kargolan::notify {

// A chat that the bot's updates show, as the finder offers it.
struct FoundChat {
    QString id;   // as the Bot API gives it: "123456789", "-1001234567890"
    QString kind; // личный чат, группа, канал
    QString name; // the title, or the person's name; any @username after it; may be empty
};

// The chats in a getUpdates answer: those of messages, edited messages, channel posts and the
// bot's own membership changes, each once by ID, newest first. A chat that the bot has left
// or was removed from since is not among them. Throws std::runtime_error, in Russian, for an
// answer that holds no list of updates.
QList<FoundChat> chats_in_updates(const QByteArray& answer);

// "группа «Диспетчерская»", or only the kind when the chat has no name.
QString chat_label(const FoundChat& chat);

} // namespace kargolan::notify
