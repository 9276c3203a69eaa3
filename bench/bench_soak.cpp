// A compressed month of unattended polling: the whole worker at interval 0 against loopback
// fakes of the exchange and the Bot API and a real Chromium, with faults on a schedule. The Bot
// API drops the connection, answers 429 or 502, or stays silent; the listing refuses
// connections, answers 500, or is empty; the login is lost (the listing sends the browser to a
// login page, or shows a login page laid out in sections with links, as cards are, in its
// place); the browser is killed, alone or with its ChromeDriver, also inside an outage of the
// listing, after which the bench does what the chat is asked to do: Stop, then Start; the
// listing flaps, failing 3 polls of every 4. The health watch's hold after a recovery is
// compressed to a few seconds, and each outage is followed by the hold before the next fault.
// Prints the polls and the posts per poll with cards, duplicates and lost sends, the health
// messages that reached the chat for each fault against what it is to hear, each fault's
// recovery time, and the slopes of resident memory, open descriptors and threads per 100 polls
// after the first pass through the schedule, which every fault's first time costs. The log pane
// keeps every line for as long as the program runs; its lines are weighed and their share of
// the memory shown apart. Targets: no duplicate; nothing lost while the Bot API answers; no
// loads message of a login page's cards; for each fault, one alert for each thing to do and one
// "works again" (the flapping listing: two of each at most, not two for every flap); memory
// besides the log pane's lines below 0.1 MB per 100 polls, descriptors and threads flat. Exits
// with 1 when a target is missed.
// Needs Chromium, ChromeDriver and an X display, and ends every ChromeDriver it can see: run it
// in a PID namespace of its own,
//   unshare --pid --fork --mount-proc bash -c 'xvfb-run -a build/ci/bench/bench_soak 1800; exit $?'
// The first argument is the number of polls: 460 unless given, about one pass, which shows all
// but the slopes; those are judged over three passes or more after the first (1800 polls).
#include "browser/browser_session.h"
#include "e2e_fixture.h"
#include "http_fake.h"
#include "polling/health.h"
#include "polling/worker.h"
#include "port_gate.h"
#include "process_probe.h"
#include "soak/books.h"
#include "ui/main_window.h"
#include "ui/window_access.h"
#include "window_probe.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

using namespace kargolan;
using namespace soak;

namespace {

constexpr int DEFAULT_POLLS = 460;
constexpr int REFUSED_POLLS = 5;     // polls that a closed listing refuses
constexpr int KILLED_POLLS_MAX = 10; // Stop and Start after this many, alert or not
const QString TOKEN = QString::fromLatin1(test::FAKE_TOKEN);

// The exchange's answer to a request, as the schedule has it; the faults are booked as they
// strike. `shut_gate` closes the listing's port.
test::HttpResponse serve_exchange(Books& books, const test::HttpRequest& request,
                                  const std::function<void()>& shut_gate) {
    if (request.target == "/")
        return {.body = "<html><body>ATI</body></html>"};
    if (request.target == "/login")
        return {.body = "<form>Вход</form>"};
    if (request.target != "/loads")
        return {.status = 404};
    const auto now = Clock::now();
    Step step;
    int pass = 0;
    {
        std::lock_guard guard(books.lock);
        const int n = ++books.requests;
        if (books.winding_down) {
            ++books.good_since_wind_down;
        } else {
            std::tie(step, pass) = step_at(books.steps + 1);
            bool next = true;
            if (step.listing == Listing::Settle) {
                if (!books.settling_since)
                    books.settling_since = now;
                next = books.settled(now); // else the same step at the next request
                if (next)
                    books.settling_since.reset();
                step = {}; // cards meanwhile
            }
            books.steps += next ? 1 : 0;
        }
        books.bot = step.bot;
        const bool same = step.fault && books.open_fault
                              ? std::strcmp(step.fault, books.open_fault) == 0
                              : step.fault == books.open_fault;
        if (!same) {
            books.lift(now);
            if (step.fault)
                books.faults.push_back({.plan = step.fault,
                                        .name = QString::fromLatin1(step.fault),
                                        .struck = now,
                                        .lifted_here = step.listing == Listing::Refuse});
            books.open_fault = step.fault;
        }
        if (step.listing == Listing::Kill) {
            books.faults.back().lifted_here = books.faults.back().restart = true;
            if (pass % 2 == 1 && books.faults.back().name == QLatin1String("browser killed"))
                books.faults.back().name = QStringLiteral("browser and driver killed");
        }
        if (step.fault && !books.faults.back().lifted_here)
            ++books.faults.back().polls;
        if (step.listing == Listing::Cards)
            books.served[n] = step.bot;
        if (step.listing == Listing::Cards)
            return {.body = listing(n)};
    }
    using End = test::HttpResponse::End;
    switch (step.listing) {
    case Listing::Cards:
    case Listing::Settle:
        break;
    case Listing::Refuse:
        // Shut before this request is answered, so that the browser's retry is refused too.
        shut_gate();
        return {.raw = QByteArray(), .end = End::reset};
    case Listing::Status500:
        return {.status = 500, .content_type = "text/html"};
    case Listing::Empty:
        return {.body = listing(0)};
    case Listing::Login:
        return {.status = 302, .headers = {{"Location", "/login"}}};
    case Listing::LoginPage:
        return {.body = test::login_page()};
    case Listing::Kill:
        for (const test::ProcessInfo& p : test::browsers_on(browser::PROFILE_DIR))
            ::kill(static_cast<pid_t>(p.pid), SIGKILL);
        if (pass % 2 == 1)
            for (const test::ProcessInfo& p : test::processes())
                if (p.name.contains(QStringLiteral("chromedriver"), Qt::CaseInsensitive))
                    ::kill(static_cast<pid_t>(p.pid), SIGKILL);
        return {.raw = QByteArray(), .end = End::reset};
    }
    return {.status = 404};
}

// The Bot API's answer to a message, as the schedule has it; every message is booked.
test::HttpResponse serve_bot(Books& books, const test::HttpRequest& request) {
    const QString text = test::sent_text(request);
    const auto now = Clock::now();
    std::lock_guard guard(books.lock);
    const Bot mode = books.bot;
    const bool taken = mode == Bot::Ok;
    if (text.startsWith(QStringLiteral("📦"))) {
        const int serial = serial_of(text);
        books.stray_posts += serial == 0 ? 1 : 0;
        ++books.posts[serial];
        if (taken) {
            ++books.taken[serial];
            for (Fault& f : books.faults)
                if (f.lifted && !f.back)
                    f.back = now;
        }
    } else if (text.startsWith(QStringLiteral("✅ Kargolan"))) {
        ++books.recoveries_tried;
        if (taken) {
            ++books.recoveries;
            books.recovered = now;
            if (!books.faults.empty())
                ++books.faults.back().recoveries;
        }
    } else if (text.contains(QStringLiteral("Напоминание"))) {
        books.reminders += taken ? 1 : 0;
    } else {
        ++books.alerts_tried;
        if (taken && !books.faults.empty()) {
            ++books.alerts;
            Fault& fault = books.faults.back();
            if (!fault.alert)
                fault.alert = now;
            fault.asks.push_back(text.contains(QStringLiteral(
                                     "«⏹ Стоп», затем «▶ Запустить»"))
                                     ? "restart"
                                 : text.contains(QStringLiteral("Войдите в ATI заново"))
                                     ? "login"
                                     : "its text");
        }
    }
    return bot_answer(mode);
}

} // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    const int wanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : DEFAULT_POLLS;
    QTemporaryDir workdir;
    QDir::setCurrent(workdir.path());
    // The scratch folders of killed browsers stay inside the bench's own folder.
    QDir(workdir.path()).mkdir(QStringLiteral("tmp"));
    qputenv("TMPDIR", QFile::encodeName(workdir.filePath(QStringLiteral("tmp"))));
    browser::fix_profile_dir();

    Books books;
    std::unique_ptr<test::PortGate> gate;
    int refused_left = 0; // UI thread only

    test::HttpFake exchange;
    gate = std::make_unique<test::PortGate>(exchange.port());
    exchange.set_handler([&](const test::HttpRequest& request) {
        return serve_exchange(books, request, [&] {
            QMetaObject::invokeMethod(
                &qt,
                [&] {
                    gate->shut();
                    refused_left = REFUSED_POLLS;
                },
                Qt::BlockingQueuedConnection);
        });
    });

    test::HttpFake bot([&](const test::HttpRequest& request) { return serve_bot(books, request); });

    ui::MainWindow& w = ui::build_window();
    w.url_entry->setText(gate->url(QStringLiteral("/loads")).toString());
    w.interval_entry->setText(QStringLiteral("0"));
    w.tg_token_entry->setText(TOKEN);
    w.tg_chat_entry->setText(QStringLiteral("42"));
    w.app->show();

    polling::WorkerSettings settings;
    settings.exchange_home = exchange.url(QStringLiteral("/")).toString();
    settings.telegram.base = bot.url().toString();
    settings.telegram.timeout = std::chrono::seconds(2);
    settings.card_wait = std::chrono::milliseconds(0);
    settings.health.recovery_hold = HOLD;

    QTimer login;
    test::keep_accepting_boxes(login);

    // What the UI thread reads off the log, a line at a time.
    int lines_read = 0;
    int polls = 0;
    int token_lines = 0;
    int lines_after_warm_up = 0;
    QStringList recent; // the run's last lines, for weighing a line of the log pane
    std::vector<Sample> samples;
    int warm_up = 0; // the polls of the first pass, once it is over
    int warm_up_steps = 0;

    enum class Phase { Polling, KilledWaiting, Stopping, Finishing };
    Phase phase = Phase::Polling;
    int polls_at_kill = 0, alerts_at_kill = 0, faults_at_kill = 0;
    std::optional<Clock::time_point> wind_down_at;
    QElapsedTimer clock;
    clock.start();

    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        QTextDocument* log = w.text_box->document();
        const auto now = Clock::now();
        // Lines land whole, each with its line feed: the last block is the one still empty.
        for (; lines_read < log->blockCount() - 1; ++lines_read) {
            const QString line = log->findBlockByNumber(lines_read).text().mid(11);
            if (line.isEmpty())
                continue;
            token_lines += line.contains(TOKEN) ? 1 : 0;
            lines_after_warm_up += warm_up > 0 ? 1 : 0;
            recent.append(line);
            if (recent.size() > 300)
                recent.removeFirst();
            if (line.startsWith(QStringLiteral("🔁"))) {
                ++polls;
                int steps = 0;
                {
                    std::lock_guard guard(books.lock);
                    steps = books.steps;
                }
                if (warm_up > 0) {
                    samples.push_back(sample((steps - WARM_UP_STEPS - 1) / cycle_length(), polls));
                } else if (steps > WARM_UP_STEPS + cycle_length()) {
                    warm_up = polls;
                    warm_up_steps = steps;
                }
                // The fakes keep every request; only the program is to grow.
                exchange.clear();
                bot.clear();
            } else if (line.startsWith(QStringLiteral("❌")) && polls > 0) {
                std::lock_guard guard(books.lock);
                Fault* held = books.held();
                if (held)
                    ++held->polls;
                if (refused_left > 0 && --refused_left == 0) {
                    gate->open();
                    if (held)
                        held->lifted = now;
                }
            }
        }

        switch (phase) {
        case Phase::Polling: {
            std::lock_guard guard(books.lock);
            const Fault* held = books.held();
            if (held && held->restart && static_cast<int>(books.faults.size()) > faults_at_kill) {
                faults_at_kill = static_cast<int>(books.faults.size());
                polls_at_kill = polls;
                alerts_at_kill = books.alerts;
                phase = Phase::KilledWaiting;
            }
            if (polls >= wanted && !books.winding_down) {
                books.winding_down = true;
                wind_down_at = now;
            }
            const bool settled = refused_left == 0 && books.good_since_wind_down >= 3 &&
                                 std::all_of(books.faults.begin(), books.faults.end(),
                                             [](const Fault& f) { return f.back.has_value(); });
            const bool overdue = wind_down_at && now - *wind_down_at > std::chrono::seconds(120);
            if (books.winding_down && phase == Phase::Polling && (settled || overdue)) {
                polling::stop_parser();
                phase = Phase::Finishing;
            }
            break;
        }
        case Phase::KilledWaiting: {
            // What the chat asks for, once it has asked (or once it is clear it will not).
            std::lock_guard guard(books.lock);
            if (books.alerts > alerts_at_kill || polls - polls_at_kill >= KILLED_POLLS_MAX) {
                polling::stop_parser();
                phase = Phase::Stopping;
            }
            break;
        }
        case Phase::Stopping:
            if (polling::worker_state() == polling::WorkerState::Idle) {
                {
                    std::lock_guard guard(books.lock);
                    books.faults.back().lifted = now;
                }
                polling::start_parser(settings);
                phase = Phase::Polling;
            }
            break;
        case Phase::Finishing:
            if (polling::worker_state() == polling::WorkerState::Idle)
                qt.quit();
            break;
        }
    });
    tick.start(10);
    polling::start_parser(settings);
    QApplication::exec();
    tick.stop();
    login.stop();
    const double seconds = clock.elapsed() / 1000.0;

    // The log pane keeps every line for as long as the program runs: its share of the growth,
    // from as many lines again as the run's own.
    constexpr int WEIGHED_LINES = 5000;
    const double rss_before_lines = sample(0, 0).rss;
    for (int i = 0; i < WEIGHED_LINES && !recent.isEmpty(); ++i)
        ui::log(recent[i % recent.size()]);
    QApplication::processEvents();
    const double mb_a_line = (sample(0, 0).rss - rss_before_lines) / WEIGHED_LINES;

    LogFigures figures{.wanted = wanted,
                       .polls = polls,
                       .seconds = seconds,
                       .token_lines = token_lines,
                       .samples = samples,
                       .warm_up = warm_up,
                       .warm_up_steps = warm_up_steps,
                       .lines_after_warm_up = lines_after_warm_up,
                       .mb_a_line = mb_a_line,
                       .weighed_lines = WEIGHED_LINES};
    std::lock_guard guard(books.lock);
    return report(books, figures) ? 0 : 1;
}
