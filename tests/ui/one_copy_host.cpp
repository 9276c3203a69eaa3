// The program's start as main.cpp makes it, under a name of the test's own, telling on stdout
// what became of it: "first", then "minimised" and "restored" as its window changes; or
// "handed over in <n> ms", counted from the start of main, before it ends with 0.
// Argument: the name.
#include "platform/platform.h"
#include "ui/main_window.h"
#include "ui/one_copy.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace {

void say(const char* text) {
    std::puts(text);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QElapsedTimer clock;
    clock.start();
    QApplication qt(argc, argv);
    if (argc != 2)
        return 2;
    if (!kargolan::ui::claim_the_one_copy(QString::fromLocal8Bit(argv[1]))) {
        std::printf("handed over in %lld ms\n", static_cast<long long>(clock.elapsed()));
        std::fflush(stdout);
        kargolan::platform::end_now(0);
    }
    say("first");
    QWidget* window = kargolan::ui::build_window().app;
    window->showMinimized();
    bool minimised = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (window->isMinimized() != minimised) {
            minimised = !minimised;
            say(minimised ? "minimised" : "restored");
        }
    });
    watch.start(20);
    return QApplication::exec(); // until the test ends it
}
