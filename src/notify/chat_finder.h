#pragma once

#include "notify/bot_api.h"

namespace kargolan::ui {
struct MainWindow;
}

// The chat ID found with one press: the chats in the bot's updates (getUpdates), the one or
// the chosen one written into the chat-ID field. Nothing is sent to any chat, and the updates
// are only read, never confirmed.
namespace kargolan::notify {

// Starts the finder on a thread of its own and returns at once; does nothing while one runs.
// It reads the token and writes the field through the window operations, so the UI thread
// keeps running. Call on the UI thread.
void start_chat_finder(const TelegramEndpoint& endpoint = {});

// True from a start until the finder is done, its boxes dismissed.
bool chat_finder_busy();

// The field's action starts the finder.
void connect_chat_finder(const ui::MainWindow& window, const TelegramEndpoint& endpoint = {});

} // namespace kargolan::notify
