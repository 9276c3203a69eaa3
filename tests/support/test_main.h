#pragma once

#include "platform/platform.h"

#include <QTest>

#include <cstdio>

// A test program's main, in place of QTEST_MAIN and QTEST_GUILESS_MAIN: App is QApplication
// or QCoreApplication. On Windows the program then ends as kargolan.exe does, once its results
// are out and the test object and App are gone. MinGW's thread library holds a lock while a
// thread runs its last steps and takes it again in its own teardown at exit; a thread still
// ending when the process exits is killed with the lock held, and the program hangs after its
// last line.
// Elsewhere it ends normally, so that the sanitizers' leak check at exit still runs.
#define KARGOLAN_TEST_MAIN(App, TestObject)                                                        \
    int main(int argc, char* argv[]) {                                                             \
        int failed = 0;                                                                            \
        {                                                                                          \
            App app(argc, argv);                                                                   \
            App::setAttribute(Qt::AA_Use96Dpi, true);                                              \
            TestObject test;                                                                       \
            failed = QTest::qExec(&test, argc, argv);                                              \
        }                                                                                          \
        kargolan::test::end_test_program(failed);                                                  \
        return failed;                                                                             \
    }

namespace kargolan::test {

inline void end_test_program([[maybe_unused]] int failed) {
#ifdef Q_OS_WIN
    std::fflush(nullptr);
    platform::end_now(failed);
#endif
}

} // namespace kargolan::test
