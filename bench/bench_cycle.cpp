// One poll cycle against a local listing of ten cards and a fake Bot API, with the card
// wait and the interval at 0. Prints:
//   (a) the time of a whole cycle and of its parts, and the program's own CPU time in it
//       (what remains once the waits on ChromeDriver and the fake are taken out), target < 5 ms;
//   (b) the resident memory while polling, target < 60 MB, and its growth over 500 cycles,
//       target < 2 MB;
//   (c) the CPU time the program uses during a 60-second pause, target < 0.05 s;
//   (d) the time from Stop to the ChromeDriver process being gone during a pause, target < 0.3 s.
// Needs Chromium, ChromeDriver and an X display (xvfb-run -a build/ci/bench/bench_cycle).
// The first argument, if given, is the number of cycles for (b).
#include "browser/browser_session.h"
#include "browser/extraction.h"
#include "http_fake.h"
#include "notify/telegram.h"
#include "polling/worker.h"
#include "ui/main_window.h"
#include "ui/window_access.h"
#include "window_probe.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <utility>

using namespace kargolan;

namespace {

// User and system CPU time of the calling thread, in ms.
std::pair<double, double> thread_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3,
            u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3};
}

double process_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double rss_mb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

bool alive(qint64 pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0 &&
           QFile::exists(QStringLiteral("/proc/%1/exe").arg(pid));
}

QByteArray listing(int cards) {
    QByteArray page = "<!doctype html><meta charset=utf-8><body>";
    for (int n = 1; n <= cards; ++n)
        page += "<section><p>Груз " + QByteArray::number(n) +
                " Москва — Казань 20 т</p><a href=\"/load/" + QByteArray::number(n) +
                "\">открыть</a></section>";
    return page;
}

struct Median {
    QList<double> v;
    void add(double x) { v.append(x); }
    double get() {
        std::sort(v.begin(), v.end());
        return v.isEmpty() ? 0 : v[v.size() / 2];
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    const int growth_cycles = argc > 1 ? std::atoi(argv[1]) : 500;
    QTemporaryDir workdir;
    QDir::setCurrent(workdir.path());
    browser::fix_profile_dir();

    test::HttpFake exchange(
        test::serve_pages({{"/", "<html>ATI</html>"}, {"/loads", listing(10)}}));
    test::HttpFake bot([](const test::HttpRequest&) {
        return test::HttpResponse{
            .status = 200, .content_type = "application/json", .body = R"({"ok":true})"};
    });
    const QString url = exchange.url(QStringLiteral("/loads")).toString();

    ui::MainWindow& w = ui::build_window();
    w.url_entry->setText(url);
    w.tg_token_entry->setText(QStringLiteral("123456:TEST-token-not-real"));
    w.tg_chat_entry->setText(QStringLiteral("42"));
    w.app->show();
    notify::TelegramEndpoint telegram;
    telegram.base = bot.url().toString();

    std::atomic<bool> done = false;
    int status = 0;
    std::thread worker([&] {
        try {
            auto driver = browser::create_driver();
            driver->navigate(exchange.url(QStringLiteral("/")).toString());

            // (a) parts of one cycle, medians over 20 cycles after 3 to warm up. The navigation
            // is timed once more on its own to show its share of parse_ati.
            Median nav, read, compose, send, own, own_read, own_user, whole;
            for (int i = 0; i < 23; ++i) {
                QElapsedTimer t;
                t.start();
                driver->navigate(url);
                const double t_nav = t.nsecsElapsed() / 1e6;

                const int before = driver->requests();
                const auto cpu0 = thread_cpu_ms();
                t.restart();
                const QStringList entries =
                    browser::parse_ati(*driver, url, std::chrono::milliseconds(0));
                const double t_read = t.nsecsElapsed() / 1e6;
                const double cpu_read =
                    thread_cpu_ms().first + thread_cpu_ms().second - cpu0.first - cpu0.second;
                t.restart();
                const QString message = polling::compose_message(entries);
                const double t_compose = t.nsecsElapsed() / 1e6;
                t.restart();
                notify::send_to_telegram(message, telegram);
                const double t_send = t.nsecsElapsed() / 1e6;
                const auto cpu1 = thread_cpu_ms();
                const double cpu = cpu1.first + cpu1.second - cpu0.first - cpu0.second;
                own_user.add(cpu1.first - cpu0.first);
                if (i == 0)
                    std::printf("(a) parse_ati: %d WebDriver requests, %d connections so far\n",
                                driver->requests() - before, driver->connections());
                if (i < 3)
                    continue;
                nav.add(t_nav);
                read.add(t_read);
                compose.add(t_compose);
                send.add(t_send);
                own.add(cpu);
                own_read.add(cpu_read);
                whole.add(t_read + t_compose + t_send);
            }
            std::printf(
                "(a) one cycle: %.1f ms = parse_ati %.1f ms (of which navigation about %.1f ms) "
                "+ composing %.3f ms + sending %.1f ms\n",
                whole.get(), read.get(), nav.get(), compose.get(), send.get());
            std::printf(
                "(a) the program's own CPU time per cycle: %.2f ms (user %.2f ms, the rest the "
                "kernel's loopback traffic), of which parse_ati %.2f ms (target < 5 ms)\n",
                own.get(), own_user.get(), own_read.get());

            // (b) memory while polling and its growth.
            // The fakes record every request; they are emptied so that only the program grows.
            exchange.clear();
            bot.clear();
            const double rss0 = rss_mb();
            for (int i = 0; i < growth_cycles; ++i) {
                notify::send_to_telegram(
                    polling::compose_message(browser::parse_ati(*driver, url, {})), telegram);
                exchange.clear();
                bot.clear();
            }
            const double rss1 = rss_mb();
            std::printf(
                "(b) resident memory while polling %.1f MB (target < 60), growth over %d cycles "
                "%.2f MB (target < 2)\n",
                rss1, growth_cycles, rss1 - rss0);
            driver->quit();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_cycle: %s\n", e.what());
            status = 1;
        }
        done = true;
    });
    while (!done)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
    if (status)
        return status;

    // (c) and (d): the real worker in a pause, measured for 60 s, then Stop. The pause is
    // longer than that, so that the Stop lands in it and not in the next poll.
    w.interval_entry->setText(QStringLiteral("120"));
    polling::WorkerSettings settings;
    settings.exchange_home = exchange.url(QStringLiteral("/")).toString();
    settings.telegram = telegram;
    settings.card_wait = std::chrono::milliseconds(0);
    QTimer login;
    test::keep_accepting_boxes(login);
    const qsizetype sent_before = bot.requests().size();
    polling::start_parser(settings);
    while (bot.requests().size() == sent_before)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QApplication::processEvents(QEventLoop::AllEvents, 200);
    login.stop();

    // The worker's driver: the one ChromeDriver running (it runs detached from us).
    qint64 driver_pid = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains("(chromedriver) S"))
            driver_pid = entry.toLongLong();
    }
    const double cpu0 = process_cpu_s();
    QEventLoop pause;
    QTimer::singleShot(60000, &pause, &QEventLoop::quit);
    pause.exec();
    const double pause_cpu = process_cpu_s() - cpu0;
    std::printf("(c) CPU time of the program during a 60 s pause: %.3f s (target < 0.05)\n",
                pause_cpu);

    QElapsedTimer stop;
    stop.start();
    polling::stop_parser();
    // The UI thread stays responsive meanwhile, as the program's does.
    while (alive(driver_pid) && stop.elapsed() < 5000) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("(d) Stop to ChromeDriver (pid %lld) gone: %.0f ms (target < 300)\n",
                static_cast<long long>(driver_pid), stop.nsecsElapsed() / 1e6);
    while (polling::worker_state() != polling::WorkerState::Idle)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return 0;
}
