#pragma once

#include "browser/browser_session.h"
#include "browser/extraction.h"
#include "notify/telegram.h"
#include "polling/health.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace kargolan::ui {
struct MainWindow;
}

namespace kargolan::polling {

// Opened once per worker so that the user can log in to the exchange.
inline constexpr char EXCHANGE_HOME_URL[] = "https://ati.su/";

enum class WorkerState { Idle, Starting, Polling, Stopping };

// Everything a worker needs besides the window. The defaults are the product's; tests
// point the addresses at loopback fakes and shorten the waits.
struct WorkerSettings {
    QString exchange_home = QString::fromLatin1(EXCHANGE_HOME_URL);
    notify::TelegramEndpoint telegram;
    browser::LaunchOptions launch;
    std::chrono::milliseconds card_wait = browser::CARD_WAIT;
    std::chrono::milliseconds pause_step{1000};
    health::Limits health; // when the chat hears that polling does not work
};

// The button actions, on the UI thread. Neither ever waits for the worker.
void start_parser(const WorkerSettings& settings = {});
void stop_parser();

// The worker body: set-up, poll loop, teardown. Leaves the state Idle.
void run_parser(const WorkerSettings& settings);

WorkerState worker_state();

void connect_buttons(const ui::MainWindow& window, const WorkerSettings& settings = {});

// "📦 Новые грузы:", then up to five entries, blank lines between them.
QString compose_message(const QStringList& entries);

// A whole number of seconds, blanks and a sign allowed; nothing for anything else.
std::optional<int> parse_interval(const QString& text);

} // namespace kargolan::polling
