// One copy per session: copies of a program that starts as kargolan does (one_copy_host), under a
// name of this test's own, started one after another, all at once and after one was killed.
#include "test_main.h"
#include "ui/main_window.h"
#include "ui/one_copy.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QWidget>

#include <memory>
#include <vector>

namespace {

// A copy of one_copy_host and all that it has said.
struct Copy {
    QProcess process;
    QByteArray said;

    explicit Copy(const QString& name) {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(ONE_COPY_HOST), {name});
    }
    ~Copy() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    // The lines said so far; Windows ends them with "\r\n".
    QList<QByteArray> lines() {
        said += process.readAllStandardOutput();
        QList<QByteArray> out;
        for (const QByteArray& line : said.split('\n'))
            out << line.trimmed();
        return out;
    }
    bool has_said(const char* line) { return lines().contains(QByteArray(line)); }
    bool ended() const { return process.state() == QProcess::NotRunning; }
};

// How long a copy that ended took, by its own count; -1 if it did not say.
int handed_over_ms(Copy& copy) {
    static const QRegularExpression said(QStringLiteral("^handed over in (\\d+) ms$"));
    for (const QByteArray& line : copy.lines())
        if (const QRegularExpressionMatch m = said.match(QString::fromLatin1(line)); m.hasMatch())
            return m.captured(1).toInt();
    return -1;
}

// A copy that found the first: it ended with 0 within a second, showing nothing.
void check_handed_over(Copy& copy) {
    QVERIFY(copy.ended() || copy.process.waitForFinished(10000));
    QCOMPARE(copy.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(copy.process.exitCode(), 0);
    const int ms = handed_over_ms(copy);
    QVERIFY2(ms >= 0 && ms < 1000, copy.said.constData());
    QVERIFY2(!copy.has_said("first"), copy.said.constData());
}

} // namespace

class TestOneCopy : public QObject {
    Q_OBJECT
    QString name;
    int names = 0;

private slots:
    void init() {
        name = QStringLiteral("kargolan-test-%1-%2")
                   .arg(QCoreApplication::applicationPid())
                   .arg(++names);
    }

    void a_later_copy_brings_the_first_forward_and_ends() {
        Copy first(name);
        QTRY_VERIFY_WITH_TIMEOUT(first.has_said("minimised"), 20000);
        QVERIFY(first.has_said("first"));
        Copy later(name);
        check_handed_over(later);
        QTRY_VERIFY2_WITH_TIMEOUT(first.has_said("restored"), first.said.constData(), 5000);
        Copy again(name); // and so does every later one
        check_handed_over(again);
        QVERIFY(!first.ended());
    }

    void copies_started_at_once_make_one_first() {
        std::vector<std::unique_ptr<Copy>> copies;
        for (int i = 0; i < 8; ++i)
            copies.push_back(std::make_unique<Copy>(name));
        const auto ended = [&] {
            return std::count_if(copies.begin(), copies.end(),
                                 [](const auto& copy) { return copy->ended(); });
        };
        QTRY_COMPARE_WITH_TIMEOUT(ended(), qsizetype(copies.size() - 1), 30000);
        QTest::qWait(500); // a second first would still be running
        for (const auto& copy : copies) {
            if (copy->ended())
                check_handed_over(*copy);
            else
                QTRY_VERIFY_WITH_TIMEOUT(copy->has_said("first"), 5000);
        }
        QCOMPARE(ended(), qsizetype(copies.size() - 1));
    }

    // Killed, it removes nothing and unlocks nothing: the next copy is the first all the same,
    // and is found by the one after.
    void a_killed_copy_leaves_nothing_in_the_way() {
        {
            Copy killed(name);
            QTRY_VERIFY_WITH_TIMEOUT(killed.has_said("first"), 20000);
            killed.process.kill();
            QVERIFY(killed.process.waitForFinished());
        }
        Copy next(name);
        QTRY_VERIFY2_WITH_TIMEOUT(next.has_said("minimised"), next.said.constData(), 20000);
        QVERIFY(next.has_said("first"));
        Copy later(name);
        check_handed_over(later);
        QTRY_VERIFY_WITH_TIMEOUT(next.has_said("restored"), 5000);
    }

    void bring_forward_restores_the_window_as_it_was_data() {
        QTest::addColumn<bool>("maximised");
        QTest::newRow("minimised from normal") << false;
        QTest::newRow("minimised from maximised") << true;
    }

    void bring_forward_restores_the_window_as_it_was() {
        QFETCH(bool, maximised);
        QWidget* window = kargolan::ui::build_window().app;
        if (maximised)
            window->showMaximized();
        else
            window->show();
        window->showMinimized();
        QTRY_VERIFY(window->isMinimized());
        kargolan::ui::bring_forward(window);
        QTRY_VERIFY(!window->isMinimized());
        QVERIFY(window->isVisible());
        QCOMPARE(window->isMaximized(), maximised);
        kargolan::ui::destroy_window();
    }
};

KARGOLAN_TEST_MAIN(QApplication, TestOneCopy)
#include "tst_one_copy.moc"
