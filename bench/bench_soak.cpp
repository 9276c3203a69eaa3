// A compressed month of unattended polling: the whole worker at interval 0 against loopback
// fakes of the exchange and the Bot API and a real Chromium, with faults on a schedule. The Bot
// API drops the connection, answers 429 or 502, or stays silent; the listing refuses
// connections, answers 500, or is empty; the login is lost (the listing sends the browser to a
// login page); the browser is killed, alone or with its ChromeDriver, after which the bench does
// what the chat is asked to do: Stop, then Start.
// Prints the polls and the posts per poll with cards, duplicates and lost sends, the health
// messages that reached the chat against the outages the log shows, each fault's recovery time,
// and the slopes of resident memory, open descriptors and threads per 100 polls after the first
// pass through the schedule, which every fault's first time costs. The log pane keeps every line
// for as long as the program runs; its lines are weighed and their share of the memory shown
// apart. Targets: no duplicate; nothing lost while the Bot API answers; one alert and one "works
// again" per outage; memory besides the log pane's lines below 0.1 MB per 100 polls, descriptors
// and threads flat. Exits with 1 when a target is missed.
// Needs Chromium, ChromeDriver and an X display, and ends every ChromeDriver it can see: run it
// in a PID namespace of its own,
//   unshare --pid --fork --mount-proc bash -c 'xvfb-run -a build/ci/bench/bench_soak 300; exit $?'
// The first argument is the number of polls: 80 unless given, about one pass, which shows all
// but the slopes; those are judged over three passes or more after the first (300 polls).
#include "browser/browser_session.h"
#include "e2e_fixture.h"
#include "http_fake.h"
#include "polling/health.h"
#include "polling/worker.h"
#include "port_gate.h"
#include "process_probe.h"
#include "ui/main_window.h"
#include "ui/window_access.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

using namespace kargolan;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DEFAULT_POLLS = 80;
constexpr int FEWEST_PASSES = 3;     // after the first, for a slope worth judging
constexpr int REFUSED_POLLS = 5;     // polls that a closed listing refuses
constexpr int KILLED_POLLS_MAX = 10; // Stop and Start after this many, alert or not
const QString TOKEN = QString::fromLatin1(test::FAKE_TOKEN);

enum class Listing { Cards, Refuse, Status500, Empty, Login, Kill };
enum class Bot { Ok, Drop, TooMany, BadGateway, Silent };

struct Step {
    Listing listing = Listing::Cards;
    Bot bot = Bot::Ok;
    const char* fault = nullptr; // a name for a faulty step, the same over one fault
};

// One pass of the schedule, as (steps, step); a step is one request for the listing. A fault is
// followed by three good polls, so that each recovery shows on its own.
const std::vector<std::pair<int, Step>> CYCLE = {
    {3, {}},
    {2, {Listing::Cards, Bot::Drop, "Bot API drops the connection"}},
    {3, {}},
    {2, {Listing::Cards, Bot::TooMany, "Bot API answers 429"}},
    {3, {}},
    {2, {Listing::Cards, Bot::BadGateway, "Bot API answers 502"}},
    {3, {}},
    {1, {Listing::Cards, Bot::Silent, "Bot API stays silent"}},
    {3, {}},
    {1, {Listing::Refuse, Bot::Ok, "listing refuses connections"}},
    {3, {}},
    {4, {Listing::Status500, Bot::Ok, "listing answers 500"}},
    {3, {}},
    {3, {Listing::Empty, Bot::Ok, "listing is empty"}},
    {3, {}},
    // The alert falls on the third poll, when the Bot API drops it: it must come later.
    {2, {Listing::Login, Bot::Ok, "login lost"}},
    {2, {Listing::Login, Bot::Drop, "login lost"}},
    {2, {Listing::Login, Bot::Ok, "login lost"}},
    {3, {}},
    {1, {Listing::Kill, Bot::Ok, "browser killed"}},
    {3, {}},
};
constexpr int WARM_UP_STEPS = 10;

int cycle_length() {
    int n = 0;
    for (const auto& [count, step] : CYCLE)
        n += count;
    return n;
}

// The step for the listing's request number `n` (from 1), and which pass of the cycle it is in.
std::pair<Step, int> step_at(int n) {
    if (n <= WARM_UP_STEPS)
        return {Step{}, 0};
    const int length = cycle_length();
    int at = (n - WARM_UP_STEPS - 1) % length;
    for (const auto& [count, step] : CYCLE) {
        if (at < count)
            return {step, (n - WARM_UP_STEPS - 1) / length};
        at -= count;
    }
    return {Step{}, 0};
}

// A listing whose cards name the request that served them, so that every post is traced to
// one poll.
QByteArray listing(int serial) {
    QByteArray page = "<!doctype html><meta charset=utf-8><body>";
    for (int n = 1; n <= 7; ++n)
        page += "<section><p>Груз " + QByteArray::number(serial) + '-' + QByteArray::number(n) +
                " Москва — Казань 20 т</p><a href=\"/load/" + QByteArray::number(n) +
                "\">открыть</a></section>";
    return page;
}

// The serial in a loads message, or 0.
int serial_of(const QString& text) {
    const QString mark = QStringLiteral("Груз ");
    const qsizetype from = text.indexOf(mark);
    if (from < 0)
        return 0;
    const qsizetype to = text.indexOf(u'-', from);
    return to < 0 ? 0 : text.mid(from + mark.size(), to - from - mark.size()).toInt();
}

test::HttpResponse bot_answer(Bot mode) {
    using End = test::HttpResponse::End;
    switch (mode) {
    case Bot::Ok:
        return test::bot_ok();
    case Bot::Drop:
        return {.raw = QByteArray(), .end = End::reset};
    case Bot::TooMany:
        return {.status = 429,
                .content_type = "application/json",
                .body = R"({"ok":false,"error_code":429,"description":"Too Many Requests: )"
                        R"(retry after 1","parameters":{"retry_after":1}})"};
    case Bot::BadGateway:
        return {.status = 502, .body = "<html><body>502 Bad Gateway</body></html>"};
    case Bot::Silent:
        return {.silent = true};
    }
    return test::bot_ok();
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Resident memory in MB, open descriptors and threads of this process.
struct Sample {
    int pass = 0; // of the schedule
    double poll = 0, rss = 0, fds = 0, threads = 0;
};

Sample sample(int pass, int poll) {
    Sample s;
    s.pass = pass;
    s.poll = poll;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rss = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
            else if (line.startsWith("Threads:"))
                s.threads = line.mid(8).trimmed().toDouble();
        }
    s.fds = QDir(QStringLiteral("/proc/self/fd"))
                .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)
                .size();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Least-squares slope per 100 polls through one point a pass of the schedule, its median poll
// and median value: medians leave out what only passes through (the threads and descriptors of
// one Stop and Start), while a leak still shows from one pass to the next. A last pass cut
// short by the end of the run is left out.
using Points = std::vector<std::pair<double, double>>;

Points pass_medians(const std::vector<Sample>& samples, double Sample::*field) {
    std::map<int, std::pair<std::vector<double>, std::vector<double>>> passes;
    for (const Sample& s : samples) {
        passes[s.pass].first.push_back(s.poll);
        passes[s.pass].second.push_back(s.*field);
    }
    if (passes.size() >= 2 &&
        2 * passes.rbegin()->second.first.size() < std::next(passes.rbegin())->second.first.size())
        passes.erase(std::prev(passes.end()));
    Points points;
    for (const auto& [pass, values] : passes)
        points.emplace_back(median(values.first), median(values.second));
    return points;
}

double slope(const Points& points) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    return n < 2 || d == 0 ? 0 : 100 * (n * sxy - sx * sy) / d;
}

QString values(const Points& points, int decimals) {
    QStringList out;
    for (const auto& [x, y] : points)
        out.append(QString::number(y, 'f', decimals));
    return out.join(u' ');
}

struct Fault {
    QString name;
    int polls = 0; // polls it struck
    Clock::time_point struck = {};
    std::optional<Clock::time_point> lifted = std::nullopt;
    std::optional<Clock::time_point> alert = std::nullopt; // the first alert that reached the chat
    std::optional<Clock::time_point> back = std::nullopt;  // the first loads message taken after it
    const char* asks = "";                                 // what that alert asks of the user
    bool lifted_here = false; // lifted by the bench's own hand (the gate, Stop and Start)
};

// Everything the fakes' threads and the UI thread share, under one lock.
struct Books {
    std::mutex lock;
    int requests = 0;          // listing requests
    bool winding_down = false; // faults are over, the run is to end
    int good_since_wind_down = 0;
    Bot bot = Bot::Ok;
    std::map<int, Bot> served; // a serial served with cards, and the Bot API's mode for it
    std::map<int, int> posts;  // loads messages per serial
    std::map<int, int> taken;  // of those, taken by the Bot API
    int alerts_tried = 0, alerts = 0, reminders = 0, recoveries_tried = 0, recoveries = 0;
    std::vector<Fault> faults;
    const char* open_fault = nullptr;

    void lift(Clock::time_point now) {
        if (!faults.empty() && !faults.back().lifted && !faults.back().lifted_here)
            faults.back().lifted = now;
    }
    // The fault the bench lifts by its own hand, while it lasts.
    Fault* held() {
        return !faults.empty() && faults.back().lifted_here && !faults.back().lifted
                   ? &faults.back()
                   : nullptr;
    }
};

// A run of polls in the log: how it ended, for the outages the log shows.
enum class Outcome { Cards, Empty, Bad };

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
    exchange.set_handler([&](const test::HttpRequest& request) -> test::HttpResponse {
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
                std::tie(step, pass) = step_at(n);
            }
            books.bot = step.bot;
            const bool same = step.fault && books.open_fault
                                  ? std::strcmp(step.fault, books.open_fault) == 0
                                  : step.fault == books.open_fault;
            if (!same) {
                books.lift(now);
                if (step.fault)
                    books.faults.push_back({.name = QString::fromLatin1(step.fault),
                                            .struck = now,
                                            .lifted_here = step.listing == Listing::Refuse ||
                                                           step.listing == Listing::Kill});
                books.open_fault = step.fault;
            }
            if (step.fault && !books.faults.back().lifted_here)
                ++books.faults.back().polls;
            if (step.listing == Listing::Cards)
                books.served[n] = step.bot;
            if (step.listing == Listing::Kill && pass % 2 == 1)
                books.faults.back().name = QStringLiteral("browser and driver killed");
            if (step.listing == Listing::Cards)
                return {.body = listing(n)};
        }
        using End = test::HttpResponse::End;
        switch (step.listing) {
        case Listing::Cards:
            break;
        case Listing::Refuse:
            // Shut before this request is answered, so that the browser's retry is refused too.
            QMetaObject::invokeMethod(
                &qt,
                [&] {
                    gate->shut();
                    refused_left = REFUSED_POLLS;
                },
                Qt::BlockingQueuedConnection);
            return {.raw = QByteArray(), .end = End::reset};
        case Listing::Status500:
            return {.status = 500, .content_type = "text/html"};
        case Listing::Empty:
            return {.body = listing(0)};
        case Listing::Login:
            return {.status = 302, .headers = {{"Location", "/login"}}};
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
    });

    test::HttpFake bot([&](const test::HttpRequest& request) {
        const QString text = test::sent_text(request);
        const auto now = Clock::now();
        std::lock_guard guard(books.lock);
        const Bot mode = books.bot;
        const bool taken = mode == Bot::Ok;
        if (text.startsWith(QStringLiteral("📦"))) {
            const int serial = serial_of(text);
            ++books.posts[serial];
            if (taken) {
                ++books.taken[serial];
                for (Fault& f : books.faults)
                    if (f.lifted && !f.back)
                        f.back = now;
            }
        } else if (text.startsWith(QStringLiteral("✅ Kargolan"))) {
            ++books.recoveries_tried;
            books.recoveries += taken ? 1 : 0;
        } else if (text.contains(QStringLiteral("Напоминание"))) {
            books.reminders += taken ? 1 : 0;
        } else {
            ++books.alerts_tried;
            if (taken) {
                ++books.alerts;
                if (!books.faults.empty() && !books.faults.back().alert) {
                    books.faults.back().alert = now;
                    books.faults.back().asks =
                        text.contains(QStringLiteral(
                            "«⏹ Стоп», затем «▶ Запустить»"))
                            ? "restart"
                        : text.contains(QStringLiteral("Войдите в ATI заново")) ? "login"
                                                                                : "its text";
                }
            }
        }
        return bot_answer(mode);
    });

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

    QTimer login;
    QObject::connect(&login, &QTimer::timeout, [] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
                box->button(QMessageBox::Ok)->click();
    });
    login.start(50);

    // What the UI thread reads off the log, a line at a time.
    int lines_read = 0;
    int polls = 0;
    int token_lines = 0;
    int lines_after_warm_up = 0;
    QStringList recent;            // the run's last lines, for weighing a line of the log pane
    std::vector<Outcome> outcomes; // one a poll, and a restart ends a run
    std::vector<int> restarts;     // the poll count at each Start after the first
    std::vector<Sample> samples;
    int warm_up = 0; // the polls of the first pass, once it is over
    int warm_up_requests = 0;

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
                outcomes.push_back(Outcome::Cards);
                int requests = 0;
                {
                    std::lock_guard guard(books.lock);
                    requests = books.requests;
                }
                if (warm_up > 0) {
                    samples.push_back(
                        sample((requests - WARM_UP_STEPS - 1) / cycle_length(), polls));
                } else if (requests > WARM_UP_STEPS + cycle_length()) {
                    warm_up = polls;
                    warm_up_requests = requests;
                }
                // The fakes keep every request; only the program is to grow.
                exchange.clear();
                bot.clear();
            } else if (line.startsWith(QStringLiteral("❌")) && !outcomes.empty()) {
                outcomes.back() = Outcome::Bad;
                std::lock_guard guard(books.lock);
                Fault* held = books.held();
                if (held)
                    ++held->polls;
                if (refused_left > 0 && --refused_left == 0) {
                    gate->open();
                    if (held)
                        held->lifted = now;
                }
            } else if (line.startsWith(QStringLiteral("\u2139\uFE0F")) && !outcomes.empty()) {
                outcomes.back() = line.contains(QStringLiteral("страница перешла на"))
                                      ? Outcome::Bad
                                      : Outcome::Empty;
            } else if (line.startsWith(QStringLiteral("🚀")) && polls > 0) {
                restarts.push_back(polls);
            }
        }

        switch (phase) {
        case Phase::Polling: {
            std::lock_guard guard(books.lock);
            const Fault* held = books.held();
            if (held && held->name.startsWith(u"browser") &&
                static_cast<int>(books.faults.size()) > faults_at_kill) {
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

    // The outages the log shows: one begins with OUTAGE_POLLS bad polls in a row and ends with
    // the next poll that reads cards, or with a Start, which begins afresh.
    int outages = 0;
    {
        int run = 0;
        bool in_outage = false;
        std::size_t next_restart = 0;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (next_restart < restarts.size() && static_cast<int>(i) == restarts[next_restart]) {
                run = 0;
                in_outage = false;
                ++next_restart;
            }
            run = outcomes[i] == Outcome::Bad ? run + 1 : 0;
            if (outcomes[i] == Outcome::Cards)
                in_outage = false;
            if (run >= polling::health::OUTAGE_POLLS && !in_outage) {
                ++outages;
                in_outage = true;
            }
        }
    }

    std::lock_guard guard(books.lock);
    int loads_posts = 0, duplicates = 0, lost = 0, refused = 0, never_sent = 0;
    for (const auto& [serial, mode] : books.served) {
        const int posted = books.posts.count(serial) ? books.posts.at(serial) : 0;
        const int taken = books.taken.count(serial) ? books.taken.at(serial) : 0;
        loads_posts += posted;
        duplicates += std::max(0, posted - 1);
        never_sent += posted == 0 ? 1 : 0;
        if (mode == Bot::Ok)
            lost += taken == 0 ? 1 : 0;
        else
            refused += taken == 0 ? 1 : 0;
    }
    const int cards_polls = static_cast<int>(books.served.size());
    const double per_poll = cards_polls ? double(loads_posts) / cards_polls : 0;

    std::printf("bench_soak: %d polls in %.0f s at interval 0 (%d asked), %d of them with cards\n",
                polls, seconds, wanted, cards_polls);
    std::printf("  posts per poll with cards: %.3f (target 1); polls with cards that sent "
                "nothing: %d\n",
                per_poll, never_sent);
    std::printf("  duplicates: %d (target 0); lost while the Bot API answered: %d (target 0); "
                "refused by the Bot API as scheduled: %d\n",
                duplicates, lost, refused);
    std::printf("  outages in the log (%d bad polls in a row): %d; alerts in the chat: %d (of %d "
                "tried), \"works again\": %d (of %d tried), reminders: %d (targets: one alert and "
                "one \"works again\" per outage)\n",
                polling::health::OUTAGE_POLLS, outages, books.alerts, books.alerts_tried,
                books.recoveries, books.recoveries_tried, books.reminders);
    std::printf("  log lines with the token: %d (target 0)\n", token_lines);
    std::printf("  %-30s %5s %7s %9s %13s %9s\n", "fault", "polls", "alert", "it asks",
                "recovered in", "down for");
    int asked_right = 0, asked = 0;
    bool all_back = true;
    const auto seconds_text = [](Clock::time_point a, std::optional<Clock::time_point> b) {
        return b ? QStringLiteral("%1 s").arg(ms_between(a, *b) / 1000, 0, 'f', 1)
                 : QStringLiteral("—");
    };
    for (const Fault& f : books.faults) {
        const QString back =
            f.lifted && f.back
                ? QStringLiteral("%1 ms").arg(ms_between(*f.lifted, *f.back), 0, 'f', 0)
                : QStringLiteral("never");
        all_back = all_back && f.back.has_value();
        // A killed browser asks for Stop and Start, a lost login for a login, the rest wait.
        if (f.alert) {
            ++asked;
            const char* right = f.name.startsWith(u"browser") ? "restart"
                                : f.name.startsWith(u"login") ? "login"
                                                              : "its text";
            asked_right += std::strcmp(f.asks, right) == 0 ? 1 : 0;
        }
        std::printf("  %-30s %5d %7s %9s %13s %9s\n", qPrintable(f.name), f.polls,
                    qPrintable(seconds_text(f.struck, f.alert)), f.asks, qPrintable(back),
                    qPrintable(seconds_text(f.struck, f.back)));
    }
    std::printf("  (alert: from the fault to the alert the Bot API took; recovered in: from the "
                "fault's end - the listing or the Bot API back, the gate open again, Start pressed "
                "- to the next loads message the Bot API took; down for: from the fault to that "
                "message)\n");
    std::printf("  alerts that ask for the right thing: %d of %d\n", asked_right, asked);
    const Points rss_points = pass_medians(samples, &Sample::rss),
                 fd_points = pass_medians(samples, &Sample::fds),
                 thread_points = pass_medians(samples, &Sample::threads);
    const double rss = slope(rss_points), fds = slope(fd_points), threads = slope(thread_points);
    const double passes =
        warm_up ? double(books.requests - warm_up_requests) / cycle_length() : 0.0;
    const bool judged = passes >= FEWEST_PASSES;
    // The pane keeps every line by design: what it holds is counted apart from the program.
    const double lines = 100.0 * lines_after_warm_up / std::max(1, polls - warm_up);
    const double pane = lines * mb_a_line, rest = rss - pane;
    if (judged) {
        std::printf("  per 100 polls after poll %d (%.1f passes of the schedule, %zu samples): "
                    "open descriptors %+.2f, threads %+.2f (targets flat: under 0.5); RSS %+.3f MB "
                    "in all, of which the log pane's lines %+.3f MB (%.0f lines at %.0f bytes, "
                    "weighed by adding %d more at the end), the program besides %+.3f MB (target "
                    "< 0.1)\n",
                    warm_up, passes, samples.size(), fds, threads, rss, pane, lines,
                    mb_a_line * 1024 * 1024, WEIGHED_LINES, rest);
        std::printf("  medians by pass: RSS %s MB; descriptors %s; threads %s\n",
                    qPrintable(values(rss_points, 2)), qPrintable(values(fd_points, 0)),
                    qPrintable(values(thread_points, 0)));
    } else
        std::printf("  slopes not judged: %.1f passes of the schedule after the first, %d needed "
                    "(300 polls)\n",
                    passes, FEWEST_PASSES);

    const bool met = duplicates == 0 && lost == 0 && never_sent == 0 &&
                     loads_posts == cards_polls && books.alerts == outages &&
                     books.recoveries == outages && all_back && asked_right == asked &&
                     token_lines == 0 &&
                     (!judged || (rest < 0.1 && std::abs(fds) < 0.5 && std::abs(threads) < 0.5));
    std::printf("  targets %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
