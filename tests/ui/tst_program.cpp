// Starts the real program on the X display and closes its window the way a user does.
#include "test_main.h"
#include "x11_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString TITLE = QStringLiteral("Kargolan \U0001F69B");

bool in_ci() {
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

bool xdotool(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// Polls every 50 ms and returns 0 on timeout. The window belongs to another process, so no Qt
// signal tells when it appears.
unsigned long wait_for_window(const QString& title, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        if (const unsigned long w = kargolan::test::x11::find_window(title))
            return w;
        QTest::qWait(50);
    }
    return 0;
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void closing_window_ends_program_data();
    void closing_window_ends_program();
};

void TestProgram::initTestCase() {
    if (!kargolan::test::x11::display_available()) {
        // A skipped test is easily taken for a pass, so in CI a missing display is a failure.
        if (in_ci())
            QFAIL("no X display: scripts/test runs the suite under Xvfb");
        QSKIP("needs an X display");
    }
}

void TestProgram::closing_window_ends_program_data() {
    QTest::addColumn<bool>("worker_in_box");
    QTest::newRow("idle window") << false;
    QTest::newRow("worker waiting in the error box") << true;
}

void TestProgram::closing_window_ends_program() {
    QFETCH(bool, worker_in_box);
    QTemporaryDir workdir;
    QProcess program;
    program.setWorkingDirectory(workdir.path());
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(KARGOLAN_EXE), {});
    QVERIFY(program.waitForStarted());
    // A failing QVERIFY returns from the function at once. The guard is destroyed before program
    // and workdir, so the process is ended while both still exist.
    const auto kill_on_failure = qScopeGuard([&] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    });

    const unsigned long window = wait_for_window(TITLE, 15000);
    QVERIFY2(window, "the main window was never mapped");

    if (worker_in_box) {
        // Start with an empty link: the worker stops in the error box and waits there. Keys
        // sent before the window takes focus are lost, so a slow start gets another try.
        bool box = false;
        // One round pauses for 700 ms and then waits up to 5 s for the box, so three rounds give
        // up after some 17 s.
        for (int attempt = 0; attempt < 3 && !box; ++attempt) {
            QTest::qWait(500);
            QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                             QString::number(window)}));
            QTest::qWait(200);
            // No window is named here, so the keys go to whichever has the focus; windowfocus has
            // to come first.
            QVERIFY(
                xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                         QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("space")}));
            box = wait_for_window(QStringLiteral("Ошибка"), 5000) != 0;
        }
        QVERIFY2(box, "the error box never appeared");
    }

    QElapsedTimer clock;
    clock.start();
    // The request goes to the main window even while the error box is open: a worker waiting in
    // the box must not keep the process alive.
    QVERIFY(kargolan::test::x11::request_close(window));
    QVERIFY2(program.waitForFinished(1500), "the program outlived its window");
    // The limit proper is 1200 ms. The wait above allows 1500 ms, so an exit after 1300 ms passes
    // there and fails here, with the time taken in the message.
    QVERIFY2(clock.elapsed() < 1000 + 200, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

// The test shows no widgets of its own, so QCoreApplication is enough.
KARGOLAN_TEST_MAIN(QCoreApplication, TestProgram)
#include "tst_program.moc"
