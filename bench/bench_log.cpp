// Appends 100,000 log lines from a worker thread into a shown window and reports the
// total time and the longest stall of the UI thread (the largest gap between two ticks
// of a 1 ms timer). Targets: under 2 s in all, no stall over 50 ms.
#include "ui/main_window.h"
#include "ui/window_access.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    kargolan::ui::MainWindow& w = kargolan::ui::build_window();
    w.app->show();

    constexpr int LINES = 100'000;
    QElapsedTimer clock;
    qint64 last_tick = 0, longest_stall = 0;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest_stall = std::max(longest_stall, now - last_tick);
        last_tick = now;
    });

    std::atomic<bool> written = false;
    clock.start();
    ticker.start();
    std::thread worker([&] {
        for (int i = 0; i < LINES; ++i)
            kargolan::ui::log(QStringLiteral("🔁 Проверка грузов... строка %1").arg(i));
        written = true;
    });

    qint64 total = 0;
    QTimer done_check;
    QObject::connect(&done_check, &QTimer::timeout, [&] {
        if (written && w.text_box->blockCount() >= LINES + 1) {
            total = clock.elapsed();
            QApplication::quit();
        }
    });
    done_check.start(5);
    QApplication::exec();
    worker.join();

    std::printf("log: %d lines from a worker in %lld ms (target < 2000), "
                "longest UI stall %lld ms (target < 50)\n",
                LINES, static_cast<long long>(total), static_cast<long long>(longest_stall));
    const bool ok = total < 2000 && longest_stall < 50;
    std::printf("log benchmark: %s\n", ok ? "within targets" : "OVER TARGET");
    return 0;
}
