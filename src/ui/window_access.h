#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Window operations for any thread. Called from a worker, the work is handed to the UI
// thread; called on the UI thread, it runs at once.
namespace kargolan::ui {

// Appends "HH:MM:SS — msg\n" at the very end of the log pane and scrolls it into view.
// Never blocks: lines from a worker are queued and land in the order they were logged.
void log(const QString& msg);

// The field's text at this moment, untrimmed. Blocks a worker until the UI thread answers.
QString read_url();
QString read_interval();
QString read_tg_token();
QString read_tg_chat();

// Modal boxes owned by the main window; return once the user dismisses them. From a
// worker, only the worker waits; the UI keeps running the box.
void show_error(const QString& title, const QString& text);
void show_info(const QString& title, const QString& text);

// Puts text into the chat-ID field in place of what it holds; Ctrl+Z there brings the old
// text back. Blocks a worker until it is done.
void write_tg_chat(const QString& text);

// A modal chooser owned by the main window, like the boxes: `text` above the list of `rows`
// (the first one selected), OK and Cancel. The index of the row chosen; nothing on Cancel or
// when it is closed.
std::optional<qsizetype> choose(const QString& title, const QString& text, const QStringList& rows);

} // namespace kargolan::ui
