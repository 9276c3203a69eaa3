#include "polling/worker.h"

#include "platform/platform.h"
#include "polling/listing_link.h"
#include "ui/main_window.h"
#include "ui/window_access.h"

#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

namespace kargolan::polling {
namespace {

constexpr qsizetype MAX_ENTRIES = 5;
// A poll that fails at once (browser or driver gone) still takes this long, so that a zero
// interval does not turn the loop into a spin that floods the log.
constexpr std::chrono::milliseconds FAILED_POLL_MIN{1000};

// The flag, the state, the worker's thread and the condition that Stop signals: changed
// together under one lock. The thread is never waited for; it deletes itself once done and is
// forgotten here before that.
std::mutex state_lock;
std::condition_variable stop_signal;
std::atomic<bool> running = false;
WorkerState state = WorkerState::Idle;
QThread* thread = nullptr;
// Handed from one worker to the next, under the same lock.
health::Watch last_watch;

QString text_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// A failure that ends the worker during set-up: shown in the log (a GUI program has no
// console to read) and kept on standard error for whoever runs it from one.
void report_setup_failure(const QString& text) {
    std::fprintf(stderr, "kargolan: set-up failed: %s\n", text.toLocal8Bit().constData());
    ui::log(QStringLiteral("❌ Ошибка: ") + text);
}

// Quit failures are of no interest: the browser may already be gone.
void quit_quietly(std::unique_ptr<browser::WebDriver>& driver) {
    if (!driver)
        return;
    try {
        driver->quit();
    } catch (...) {
    }
    driver.reset();
}

void end_early(std::unique_ptr<browser::WebDriver>& driver) {
    quit_quietly(driver);
    std::lock_guard guard(state_lock);
    running = false;
    state = WorkerState::Idle;
    thread = nullptr;
}

// Said when a listing came up empty on another page than the link: a login page after the
// exchange's session ran out looks like an empty listing.
QString nowhere_note(const QString& moved_to) {
    if (moved_to.isEmpty())
        return {};
    return QStringLiteral(" (страница перешла на %1: возможно, нужно войти заново)").arg(moved_to);
}

// A poll that gave no entries, as the watch takes it. A login page has landed elsewhere even
// at the link's own address.
health::Poll without_cards(const browser::Landing& landing, const QString& url) {
    if (landing.asks_password)
        return {health::Found::Login, landing.address.isEmpty() ? url : landing.address};
    if (landing.moved)
        return {health::Found::Elsewhere, landing.address};
    return {health::Found::Empty};
}

QString health_line(health::Say say, bool sent) {
    if (say == health::Say::Recovered)
        return sent ? QStringLiteral("📣 В Telegram отправлено сообщение «снова работает»")
                    : QStringLiteral("📣 Сообщение «снова работает» не отправлено, оно уйдёт со "
                                     "следующими грузами");
    if (!sent)
        return QStringLiteral("📣 Сообщение о сбое не отправлено, следующая проверка отправит "
                              "его снова");
    return say == health::Say::Remind ? QStringLiteral("📣 В Telegram отправлено напоминание о сбое")
                                      : QStringLiteral("📣 В Telegram отправлено сообщение о сбое");
}

// The chat hears what the watch makes of the poll, in a message of its own. Telegram's own
// failures are the notifier's line and never a poll's outcome. Never throws.
void tell_health(health::Watch& watch, const health::Poll& poll,
                 const WorkerSettings& settings) noexcept {
    try {
        const auto now = health::Clock::now();
        const health::Decision decision = health::observe(watch, poll, now, settings.health);
        if (decision.say == health::Say::Nothing)
            return;
        const bool sent = notify::send_to_telegram(decision.text, settings.telegram);
        if (sent)
            health::delivered(watch, decision, now);
        ui::log(health_line(decision.say, sent));
    } catch (...) {
    }
}

// False when the poll failed.
bool poll_once(browser::WebDriver& driver, const QString& url, const WorkerSettings& settings,
               health::Watch& watch) {
    try {
        ui::log(QStringLiteral("🔁 Проверка грузов..."));
        browser::Landing landing;
        const QStringList entries = browser::parse_ati(driver, url, settings.card_wait, &landing);
        if (entries.isEmpty()) {
            const health::Poll poll = without_cards(landing, url);
            ui::log(QStringLiteral("\u2139\uFE0F Ничего нет") + nowhere_note(poll.detail));
            tell_health(watch, poll, settings);
            return true;
        }
        tell_health(watch, {health::Found::Cards}, settings); // "works again" before the loads
        if (notify::send_to_telegram(compose_message(entries), settings.telegram))
            ui::log(QStringLiteral("✅ Отправлено в Telegram"));
        return true;
    } catch (const std::exception& e) {
        ui::log(QStringLiteral("❌ Ошибка: ") + text_of(e));
        tell_health(watch, {health::Found::Failed, text_of(e), browser::browser_gone(e)}, settings);
    } catch (...) {
        ui::log(QStringLiteral("❌ Ошибка: неизвестная ошибка"));
        tell_health(watch, {health::Found::Failed, QStringLiteral("неизвестная ошибка")}, settings);
    }
    return false;
}

// Until `deadline`, or until Stop.
void pause_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(state_lock);
    stop_signal.wait_until(guard, deadline, [] { return !running; });
}

// Up to `seconds` steps; Stop cuts the current step short instead of letting it run out.
void pause(int seconds, std::chrono::milliseconds step) {
    std::unique_lock guard(state_lock);
    for (int i = 0; i < seconds && running; ++i)
        stop_signal.wait_for(guard, step, [] { return !running; });
}

} // namespace

QString compose_message(const QStringList& entries) {
    return QStringLiteral("📦 Новые грузы:\n\n") +
           entries.mid(0, MAX_ENTRIES).join(QStringLiteral("\n\n"));
}

std::optional<int> parse_interval(const QString& text) {
    const QString t = text.trimmed();
    qsizetype i = 0;
    const bool negative = t.startsWith(QLatin1Char('-'));
    if (negative || t.startsWith(QLatin1Char('+')))
        ++i;
    if (i == t.size())
        return std::nullopt;
    long long value = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > std::numeric_limits<int>::max() + (negative ? 1LL : 0LL))
            return std::nullopt;
    }
    return static_cast<int>(negative ? -value : value);
}

WorkerState worker_state() {
    std::lock_guard guard(state_lock);
    return state;
}

void start_parser(const WorkerSettings& settings) {
    {
        std::lock_guard guard(state_lock);
        if (state != WorkerState::Idle)
            return;
        running = true;
        state = WorkerState::Starting;
        // A QThread rather than a bare OS thread: Qt then tears down the thread's own network
        // and process objects on that thread as it ends (an adopted thread's teardown on
        // Windows can crash after it returns). It must not hold the program open when the
        // window closes.
        thread = QThread::create(run_parser, settings);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    }
    ui::log(QStringLiteral("🚀 Запуск..."));
}

void stop_parser() {
    {
        std::lock_guard guard(state_lock);
        running = false;
        if (state == WorkerState::Starting || state == WorkerState::Polling)
            state = WorkerState::Stopping;
    }
    stop_signal.notify_all();
    ui::log(QStringLiteral("⛔ Остановка..."));
}

void run_parser(const WorkerSettings& settings) {
    std::unique_ptr<browser::WebDriver> driver;

    const QString typed = ui::read_url().trimmed();
    if (typed.isEmpty()) {
        ui::show_error(QStringLiteral("Ошибка"), QStringLiteral("Введите ссылку ATI"));
        return end_early(driver);
    }
    // Caught here, once: the browser would refuse such a link at every poll with words that
    // tell the user nothing.
    const ListingLink link = listing_link(typed);
    if (link.fault != ListingLink::Fault::None) {
        ui::show_error(QStringLiteral("Ошибка"), fault_text(link.fault));
        return end_early(driver);
    }
    const QString url = link.address;
    const std::optional<int> interval = parse_interval(ui::read_interval());
    if (!interval) {
        ui::show_error(QStringLiteral("Ошибка"),
                       QStringLiteral("Интервал должен быть целым числом секунд"));
        return end_early(driver);
    }

    try {
        browser::kill_old_sessions();
        browser::LaunchOptions launch = settings.launch;
        if (!launch.provision.progress) // the first start's download belongs to the start
            launch.provision.progress = [](const QString& line) {
                ui::log(line);
            };
        driver = browser::create_driver(launch);
        browser::open_page(*driver, settings.exchange_home);
    } catch (const std::exception& e) {
        report_setup_failure(text_of(e));
        return end_early(driver);
    } catch (...) {
        report_setup_failure(QStringLiteral("неизвестная ошибка"));
        return end_early(driver);
    }

    ui::show_info(QStringLiteral("Авторизация"), QStringLiteral("Войдите в ATI и нажмите ОК"));
    {
        std::lock_guard guard(state_lock);
        if (running)
            state = WorkerState::Polling;
    }

    const platform::AwakeHolder awake; // released when the worker returns, on its own thread
    health::Watch watch;
    {
        std::lock_guard guard(state_lock);
        watch = health::restarted(last_watch);
    }
    while (running) {
        const auto began = std::chrono::steady_clock::now();
        if (!poll_once(*driver, url, settings, watch))
            pause_until(began + std::max(settings.card_wait, FAILED_POLL_MIN));
        pause(*interval, settings.pause_step);
    }

    quit_quietly(driver);
    ui::log(QStringLiteral("⛔ Парсер остановлен"));
    std::lock_guard guard(state_lock);
    last_watch = watch;
    state = WorkerState::Idle;
    thread = nullptr;
}

void connect_buttons(const ui::MainWindow& window, const WorkerSettings& settings) {
    QObject::connect(window.start_button, &QPushButton::clicked, window.start_button,
                     [settings] { start_parser(settings); });
    QObject::connect(window.stop_button, &QPushButton::clicked, window.stop_button,
                     [] { stop_parser(); });
}

} // namespace kargolan::polling
