#pragma once

#include <QString>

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

} // namespace kargolan::ui
