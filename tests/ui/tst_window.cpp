/*
 * Drives the real main window through Qt Test and checks its layout, log pane, input fields and
 * modal dialogs. A new window is built before each test row and destroyed after it, so rows share
 * no widget state. Worker threads play the program's background code, while the test thread is the
 * UI thread and has to keep an event loop turning, or calls that wait for it would hang. Modal
 * dialogs run their own event loop, so timers set up beforehand inspect and answer them from
 * inside it. Results travel back through locals that are compared once the worker has been joined.
 */
#include "test_main.h"
#include "ui/main_window.h"
#include "ui/translation.h"
#include "ui/window_access.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace kargolan::ui;

namespace {

// Reads the widget directly, so call it on the UI thread. Blocks come back joined by line feeds,
// which is why a pane whose last block is empty yields text ending in a line feed.
QString pane_text() {
    return main_window().text_box->toPlainText();
}

// Runs f on a thread of its own while the UI thread keeps serving it.
template <class F> void in_worker(F f) {
    // Atomic because the worker sets it while the UI thread polls it; it is set after f returns,
    // so results f stored by reference are complete by then.
    std::atomic<bool> done = false;
    std::thread worker([&] {
        f();
        done = true;
    });
    // The macro turns the event loop between looks, which serves calls that f passes to the UI
    // thread. Going straight to join() would stop that loop, and an f waiting for the UI thread
    // would never finish.
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    worker.join();
}

// Finds the box from outside, as the code under test creates it and hands out no pointer. Returns
// the first visible one, or null while none is shown, so callers can poll it.
QMessageBox* open_box() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// Clicks OK on the modal box some time after it appears, and remembers what it showed.
// The UI thread is inside the box's own event loop meanwhile, so all checks of the open
// box happen here, in before_click. Its callbacks end with it: a test that fails early leaves
// none behind to run on its dead locals.
struct BoxWatcher {
    // These are copies taken while the box is open, to be compared after it has closed, when the
    // box itself may no longer exist.
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool owned_by_window = false;
    bool window_blocked = false;
    // The empty default lets a test leave this unset: calling a std::function that holds nothing
    // would throw.
    std::function<void()> before_click = [] {
    };
    // Sender of the polling signal and also context of the delayed click, so its destruction drops
    // both. As the last data member it is destroyed first, before the strings and the function
    // those callbacks use.
    QTimer look;
    // Call this before the box is opened, since opening it on the UI thread does not return until
    // it is closed. linger_ms is how long the box stays up after being noticed.
    void arm(int linger_ms = 0) {
        QObject::connect(&look, &QTimer::timeout, [this, linger_ms] {
            QMessageBox* box = open_box();
            if (!box)
                return;
            // Without this stop, each further 20 ms tick during the linger time would schedule
            // another click: a linger of 300 ms would gather about fifteen.
            look.stop();
            // The guarded pointer turns null if the box is destroyed during the linger time, and
            // the callback then leaves the recorded fields at their defaults.
            QTimer::singleShot(linger_ms, &look, [this, box = QPointer<QMessageBox>(box)] {
                if (!box)
                    return;
                title = box->windowTitle();
                text = box->text();
                icon = box->icon();
                owned_by_window = box->parentWidget() == main_window().app;
                window_blocked = !main_window().app->isEnabled();
                // Must come before the click, which ends the box's event loop and lets the waiting
                // caller go on.
                before_click();
                box->button(QMessageBox::Ok)->click();
            });
        });
        look.start(20);
    }
};

// The chooser that is open now, if any.
QDialog* open_chooser() {
    // A message box is itself a QDialog, so it has to be excluded by type; otherwise a test with
    // both dialogs open could pick up the wrong one.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w);
            dialog && dialog->isVisible() && !qobject_cast<QMessageBox*>(dialog))
            return dialog;
    return nullptr;
}

// Runs act on the UI thread once ready() holds, looking every 20 ms, in whatever event loop
// runs then: a dialog's own, while a worker waits for it. Nothing runs once `scope` is gone,
// so a test that fails early leaves no callback on its dead locals.
void when(QObject& scope, std::function<bool()> ready, std::function<void()> act) {
    // A single shot that arms a new one while ready() is false, so act runs at most once and the
    // calls do not nest. The first look comes 20 ms later even if the condition already holds.
    // Both functions are copied into the timer, but whatever they capture by reference has to
    // outlive scope.
    QTimer::singleShot(20, &scope, [&scope, ready, act] {
        if (ready())
            act();
        else
            when(scope, ready, act);
    });
}

// One constant for the action's text, its tooltip and the button's accessible name, which the
// tests expect to be equal.
const QString FIND_CHAT = QStringLiteral("Найти ID чата");

} // namespace

// Qt Test runs each private slot as a test, except the setup and cleanup slots and those ending in
// _data, which supply the rows for the test of the same name. A test with rows is called once per
// row, with init() before and cleanup() after each.
class TestWindow : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first window is built. The standard field menu takes its texts from
    // Qt's own translation, so the menu tests depend on it; if it fails, Qt Test runs none of the
    // tests.
    void initTestCase() { QVERIFY(install_qt_russian()); }
    void init() { build_window().app->show(); }
    // Also runs after a test that failed and returned early, so the next init() does not meet a
    // leftover window.
    void cleanup() { destroy_window(); }

    void initial_widgets_data();
    void initial_widgets();
    void buttons_are_coloured_data();
    void buttons_are_coloured();
    void blocks_keep_natural_size_when_window_grows();
    void fit_into_data();
    void fit_into();
    void window_is_kept_inside_the_available_area();

    void log_line_format_data();
    void log_line_format();
    void log_keeps_order_across_threads();
    void log_scrolls_to_end_even_when_user_scrolled_up();
    void typed_text_stays_and_lines_go_to_end();

    void field_read_from_worker_returns_current_text();
    void box_from_worker_blocks_only_worker_data();
    void box_from_worker_blocks_only_worker();
    void box_on_ui_thread_runs_directly();

    void field_menu_is_russian();

    void chat_field_holds_the_finder();
    void finder_is_reached_three_ways_data();
    void finder_is_reached_three_ways();
    void chat_written_from_worker_can_be_undone();
    void chooser_from_worker_blocks_only_worker_data();
    void chooser_from_worker_blocks_only_worker();
    void window_waits_for_the_last_of_two_dialogs();
    void token_field_masks_the_token();
};

void TestWindow::fit_into_data() {
    // Each row gives the framed window, the free area of the screen and the rectangle that should
    // result. The expected rule is to cut each side to the area first and then shift the result
    // inside it.
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected");
    const QRect full_hd(0, 0, 1920, 1040); // 1080p less a 40 px taskbar
    // 1080p at 150 %: 1280 × 720 logical, less a 32 px taskbar. The window with its title bar
    // is 852 × 731.
    const QRect scaled(0, 0, 1280, 688);
    QTest::newRow("fits: unchanged")
        << QRect(100, 80, 852, 731) << full_hd << QRect(100, 80, 852, 731);
    QTest::newRow("150 %: too tall, shrunk to the height and moved up")
        << QRect(214, 0, 852, 731) << scaled << QRect(214, 0, 852, 688);
    // The height of 600 fits into 688, so only the position changes: the lowest possible top is
    // 688 - 600 = 88.
    QTest::newRow("150 %: placed low, moved up")
        << QRect(300, 300, 852, 600) << scaled << QRect(300, 88, 852, 600);
    // Both axes overflow: 1000 + 852 exceeds 1280 and 500 + 600 exceeds 688. The corner becomes
    // 1280 - 852 = 428 and 688 - 600 = 88, with the size untouched.
    QTest::newRow("past the bottom right, moved in")
        << QRect(1000, 500, 852, 600) << scaled << QRect(428, 88, 852, 600);
    QTest::newRow("above and left of the area, moved in")
        << QRect(-30, -10, 852, 600) << scaled << QRect(0, 0, 852, 600);
    QTest::newRow("larger both ways, fills the area")
        << QRect(-5, -5, 1400, 800) << scaled << scaled;
    // Here the area does not start at the origin, which catches code that clamps to 0. Left goes
    // from 1800 to 1920, top from 0 to 30, and the height from 731 to 658.
    QTest::newRow("second screen to the right with a taskbar on top")
        << QRect(1800, 0, 852, 731) << QRect(1920, 30, 1280, 658) << QRect(1920, 30, 852, 658);
}

void TestWindow::fit_into() {
    QFETCH(QRect, rect);
    QFETCH(QRect, available);
    QFETCH(QRect, expected);
    // The full name is needed: inside the class, fit_into alone means this test method, which
    // hides the function of the namespace.
    QCOMPARE(kargolan::ui::fit_into(rect, available), expected);
}

// The shown window, frame and all, ends up where the user can reach it.
void TestWindow::window_is_kept_inside_the_available_area() {
    QWidget* window = main_window().app;
    // The frame is added by the window system, so its size can be relied on only after the window
    // is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    const QRect available = window->screen()->availableGeometry();
    // Taken before the move, so that it is the natural size with the frame and can decide below
    // whether the screen had room for it.
    const QSize framed = window->frameGeometry().size();
    // Puts the top left corner 200 px from the right edge and 100 px from the bottom, so that most
    // of the 850 × 700 window lies outside.
    window->move(available.right() - 200, available.bottom() - 100);
    // A move may be carried out by the window system some time later. Waiting for it makes sure
    // the window really was out of place; otherwise the check after keep_on_screen could pass
    // without that call having done a thing.
    QTRY_VERIFY(window->frameGeometry().left() > available.center().x());
    keep_on_screen(window);
    QTRY_VERIFY2(available.contains(window->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3×%4")
                                .arg(window->frameGeometry().x())
                                .arg(window->frameGeometry().y())
                                .arg(window->frameGeometry().width())
                                .arg(window->frameGeometry().height())));
    // On a smaller screen the window may have been shrunk to fit, so its size is compared only
    // where the framed window fits both ways.
    if (available.width() >= framed.width() && available.height() >= framed.height())
        QCOMPARE(window->size(), QSize(850, 700)); // room enough: moved, not shrunk
}

void TestWindow::initial_widgets_data() {
    // The row number serves twice: as index into the array of entries in the test and as row of
    // the grid that holds label and field.
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("chars");
    QTest::addColumn<QLineEdit::EchoMode>("echo");
    QTest::newRow("link") << 0 << QStringLiteral("ATI ссылка:") << QString() << 80
                          << QLineEdit::Normal;
    QTest::newRow("interval") << 1 << QStringLiteral("Интервал (сек):") << QStringLiteral("300")
                              << 15 << QLineEdit::Normal;
    QTest::newRow("token") << 2 << QStringLiteral("Telegram Token:") << QString() << 60
                           << QLineEdit::Password;
    QTest::newRow("chat") << 3 << QStringLiteral("Telegram Chat ID:") << QString() << 30
                          << QLineEdit::Normal;
}

void TestWindow::initial_widgets() {
    QFETCH(int, row);
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(int, chars);
    QFETCH(QLineEdit::EchoMode, echo);
    MainWindow& w = main_window();
    QCOMPARE(w.app->windowTitle(), QStringLiteral("Kargolan \U0001F69B"));
    QCOMPARE(w.app->size(), QSize(850, 700));

    // The order has to match the grid rows from top to bottom, as one index picks from both.
    QLineEdit* entries[] = {w.url_entry, w.interval_entry, w.tg_token_entry, w.tg_chat_entry};
    QLineEdit* entry = entries[row];
    QCOMPARE(entry->text(), text);
    QCOMPARE(entry->echoMode(), echo);
    QVERIFY(!entry->isReadOnly());
    // With neither a validator nor an input mask the field itself rejects no characters, so
    // whoever reads it has to cope with arbitrary text.
    QVERIFY(!entry->validator());
    QCOMPARE(entry->inputMask(), QString());

    auto* grid = qobject_cast<QGridLayout*>(w.frm->layout());
    QVERIFY(grid);
    auto* shown = qobject_cast<QLabel*>(grid->itemAtPosition(row, 0)->widget());
    QVERIFY(shown);
    QCOMPARE(shown->text(), label);
    QCOMPARE(grid->itemAtPosition(row, 1)->widget(), entry);

    // The field shows about as many average characters as the table says.
    const int avg = QFontMetrics(entry->font()).averageCharWidth();
    // The slack of just under four characters leaves room for frame and margins. With an average
    // of 7 px, a field for 60 characters aims at 420 px and passes from 393 to 447.
    QVERIFY2(
        qAbs(entry->width() - chars * avg) < 4 * avg,
        qPrintable(
            QStringLiteral("width %1 for %2 chars of %3").arg(entry->width()).arg(chars).arg(avg)));

    QCOMPARE(w.text_box->toPlainText(), QString());
    QVERIFY(!w.text_box->isReadOnly());
    QCOMPARE(w.text_box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Measured on the viewport, which leaves out the frame and the scroll bar. The height has to
    // hold at least 25 lines but fewer than 27: with a spacing of 16 px that is 400 to 431 px. The
    // width has a lower limit only.
    const QFontMetrics fm(w.text_box->font());
    QVERIFY(w.text_box->viewport()->width() >= 100 * fm.averageCharWidth());
    QVERIFY(w.text_box->viewport()->height() >= 25 * fm.lineSpacing());
    QVERIFY(w.text_box->viewport()->height() < 27 * fm.lineSpacing());
}

void TestWindow::buttons_are_coloured_data() {
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("background");
    // The flag picks the button and also its grid column: 0 for start, 1 for stop.
    QTest::newRow("start is green")
        << true << QStringLiteral("▶ Запустить") << QColor(Qt::darkGreen);
    QTest::newRow("stop is red") << false << QStringLiteral("⏹ Стоп") << QColor(Qt::red);
}

void TestWindow::buttons_are_coloured() {
    QFETCH(bool, start);
    QFETCH(QString, text);
    QFETCH(QColor, background);
    MainWindow& w = main_window();
    QPushButton* button = start ? w.start_button : w.stop_button;
    QCOMPARE(button->text(), text);
    QVERIFY(button->isEnabled());
    const QFontMetrics fm(button->font());
    // Sizes are expressed in characters and lines of the button's own font, so the test does not
    // depend on the font or scaling of the machine.
    QVERIFY(button->width() >= 15 * fm.averageCharWidth());
    QVERIFY(button->height() >= 2 * fm.lineSpacing());
    QVERIFY(button->height() < 4 * fm.lineSpacing());

    // What the user sees: the named colour behind the text, and white text.
    const QImage image = button->grab().toImage();
    // Sampled close to the left edge at half height, to hit the fill beside the text rather than a
    // letter.
    QCOMPARE(image.pixelColor(6, image.height() / 2), background);
    bool has_white = false;
    // One fully white pixel is enough and ends both loops. Smoothed letters have blended edges, so
    // counting white pixels or testing a fixed spot would depend on the font.
    for (int x = 0; x < image.width() && !has_white; ++x)
        for (int y = 0; y < image.height() && !has_white; ++y)
            has_white = image.pixelColor(x, y) == QColor(Qt::white);
    QVERIFY(has_white);

    auto* grid = qobject_cast<QGridLayout*>(w.btns->layout());
    QCOMPARE(grid->itemAtPosition(0, start ? 0 : 1)->widget(), button);
}

void TestWindow::blocks_keep_natural_size_when_window_grows() {
    MainWindow& w = main_window();
    QWidget* blocks[] = {w.frm, w.btns, w.text_box};
    // The natural geometry has to be copied before the resize, since it is the reference for each
    // comparison below.
    QList<QRect> before;
    for (QWidget* b : blocks)
        before.append(b->geometry());
    w.app->resize(1400, 1100);
    QTRY_COMPARE(w.app->size(), QSize(1400, 1100));
    // Lets layout work still waiting in the event queue finish before the positions are read.
    QApplication::processEvents();

    // Starts below zero so that the first block passes even if its top is at 0.
    int previous_bottom = -1;
    for (int i = 0; i < 3; ++i) {
        const QRect now = blocks[i]->geometry();
        QCOMPARE(now.size(), before[i].size());
        // Allows 1 px because both the centre of a rectangle and half the window width are rounded
        // to whole pixels.
        QVERIFY2(qAbs(now.center().x() - w.app->width() / 2) <= 1, "block is centred");
        QVERIFY(now.top() > previous_bottom); // stacked in order, top to bottom
        QCOMPARE(now.top(), before[i].top()); // extra height stays below
        previous_bottom = now.bottom();
    }
}

void TestWindow::log_line_format_data() {
    QTest::addColumn<QString>("msg");
    QTest::newRow("one line") << QStringLiteral("🚀 Запуск...");
    QTest::newRow("variation selector kept")
        << QStringLiteral("⚠️ Telegram не заполнен");
    QTest::newRow("several lines, one stamp") << QStringLiteral("❌ Ошибка: first\nsecond\nthird");
    QTest::newRow("empty") << QString();
}

void TestWindow::log_line_format() {
    QFETCH(QString, msg);
    // Taken before logging, so the stamp on the line should be equal or slightly later.
    const QTime before = QTime::currentTime();
    log(msg);
    const QString text = pane_text();
    static const QRegularExpression stamp(
        QStringLiteral("^([0-2]\\d):([0-5]\\d):([0-5]\\d) \u2014 "));
    const QRegularExpressionMatch m = stamp.match(text);
    QVERIFY2(m.hasMatch(), qPrintable(text));
    // Rebuilt from the three captured groups so that the stamp is compared as a time and not as
    // text.
    const QTime at(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    // The second condition covers a run across midnight: 23:59:59 before and 00:00:00 on the line
    // differ by 86399 seconds, although one second has passed. Its limit is a day of 86400 seconds
    // less the same 2 seconds of slack.
    QVERIFY(qAbs(at.secsTo(before)) <= 2 || qAbs(at.secsTo(before)) >= 86398);
    // QPlainTextEdit shows the final line feed as an empty last block.
    QCOMPARE(text.mid(m.capturedLength()), msg + QLatin1Char('\n'));
    QCOMPARE(text.count(stamp), 1);
}

void TestWindow::log_keeps_order_across_threads() {
    constexpr int THREADS = 4;
    constexpr int LINES = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i)
                log(QStringLiteral("w%1 n%2 строка").arg(t).arg(i));
        });
    // Written while the workers are busy, so it may land anywhere among their lines; the loop
    // below skips it for that reason.
    log(QStringLiteral("from the UI thread"));
    // These joins hold the UI thread without turning its event loop. They return only because log
    // does not make a worker wait for the UI thread; if it did, this would be a deadlock.
    for (auto& writer : writers)
        writer.join();
    // Whatever the workers queued and the UI thread has not shown yet goes before its next line.
    log(QStringLiteral("after the workers"));
    // 4 × 2000 worker lines, two lines from the UI thread and the empty block after the final line
    // feed make 8003.
    QTRY_COMPARE(main_window().text_box->blockCount(), THREADS * LINES + 2 + 1);

    QStringList lines = pane_text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), THREADS * LINES + 2);
    // Removes the line as well as reading it, so the loop below meets worker lines and the one
    // early UI line.
    const QString last = lines.takeLast();
    QVERIFY2(last.endsWith(QStringLiteral("after the workers")), qPrintable(last));
    // The line number expected next from each writer. Lines of different writers may interleave
    // freely, but within one writer a gap, a repeat or a swap fails: after w2 n3 the entry is 4,
    // so w2 n5 would not match.
    int next[THREADS] = {};
    static const QRegularExpression shape(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \u2014 w(\\d) n(\\d+) строка$"));
    for (const QString& line : lines) {
        if (line.endsWith(QStringLiteral("from the UI thread")))
            continue;
        const QRegularExpressionMatch m = shape.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line)); // no line torn or mixed with another
        // The pattern takes a single digit for the writer, so THREADS must not grow past 10
        // without changing it.
        const int t = m.captured(1).toInt();
        QCOMPARE(m.captured(2).toInt(), next[t]);
        ++next[t];
    }
}

void TestWindow::log_scrolls_to_end_even_when_user_scrolled_up() {
    // The pane shows about 26 lines, so 200 are enough to give the scroll bar a range; the check
    // of maximum() confirms it.
    for (int i = 0; i < 200; ++i)
        log(QStringLiteral("line %1").arg(i));
    QScrollBar* bar = main_window().text_box->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // Plays the user scrolling back to the oldest line, away from the end where logging had left
    // the view.
    bar->setValue(0);
    in_worker([] { log(QStringLiteral("newest")); });
    // Retried because log may return on the worker before the UI thread has shown the line.
    QTRY_VERIFY(pane_text().endsWith(QStringLiteral("newest\n")));
    QCOMPARE(bar->value(), bar->maximum());
}

void TestWindow::typed_text_stays_and_lines_go_to_end() {
    QPlainTextEdit* pane = main_window().text_box;
    log(QStringLiteral("first"));
    pane->setFocus();
    // textCursor() returns a copy. Moving it changes nothing in the pane until setTextCursor()
    // puts it back.
    QTextCursor at_start = pane->textCursor();
    at_start.movePosition(QTextCursor::Start);
    pane->setTextCursor(at_start);
    QTest::keyClicks(pane, QStringLiteral("my notes "));
    log(QStringLiteral("second"));
    const QStringList lines = pane_text().split(QLatin1Char('\n'));
    QVERIFY2(lines[0].startsWith(QStringLiteral("my notes ")), qPrintable(lines[0]));
    QVERIFY(lines[0].endsWith(QStringLiteral("first")));
    // The new line has to go to the end of the document although the caret stands in the first
    // line, so logging cannot simply insert at the user's cursor.
    QVERIFY(lines[1].endsWith(QStringLiteral("— second")));
    // The user's caret is where their typing left it, not dragged to the end.
    QCOMPARE(pane->textCursor().position(), QStringLiteral("my notes ").size());
}

void TestWindow::field_read_from_worker_returns_current_text() {
    MainWindow& w = main_window();
    // The blanks at both ends are deliberate: they would reveal a reader that trims.
    w.url_entry->setText(QStringLiteral("  https://loads.ati.su/#?filter=1  "));
    w.tg_token_entry->setText(QStringLiteral("123:abc"));
    w.tg_chat_entry->setText(QStringLiteral("-100 5"));
    QString url, interval, token, chat;
    // Writing to these locals by reference works because in_worker joins the thread before it
    // returns, which also makes the values visible here.
    in_worker([&] {
        url = read_url();
        interval = read_interval();
        token = read_tg_token();
        chat = read_tg_chat();
    });
    QCOMPARE(url, QStringLiteral("  https://loads.ati.su/#?filter=1  ")); // untrimmed
    QCOMPARE(interval, QStringLiteral("300"));
    QCOMPARE(token, QStringLiteral("123:abc"));
    QCOMPARE(chat, QStringLiteral("-100 5"));

    // A later read sees the edit made in between.
    w.interval_entry->setText(QStringLiteral("5"));
    in_worker([&] { interval = read_interval(); });
    QCOMPARE(interval, QStringLiteral("5"));
}

void TestWindow::box_from_worker_blocks_only_worker_data() {
    QTest::addColumn<bool>("error");
    QTest::addColumn<int>("icon");
    QTest::newRow("error box") << true << int(QMessageBox::Critical);
    QTest::newRow("information box") << false << int(QMessageBox::Information);
}

void TestWindow::box_from_worker_blocks_only_worker() {
    QFETCH(bool, error);
    QFETCH(int, icon);
    // Set by the worker once the box call has returned, and read from the UI thread while the box
    // is still open.
    std::atomic<bool> returned = false;
    // Starts with the failing value, so a callback that never ran cannot pass for success.
    bool returned_while_open = true;
    BoxWatcher watcher;
    watcher.before_click = [&] {
        returned_while_open = returned.load();
        log(QStringLiteral("UI still alive")); // the UI thread keeps working meanwhile
    };
    // The linger time gives a worker that was not blocked 300 ms to get past the call and set
    // returned, which before_click would then see.
    watcher.arm(300);
    // A bare thread and not in_worker, because the test needs the flag while the box is up, before
    // the worker has finished.
    std::thread worker([&] {
        if (error)
            show_error(QStringLiteral("Ошибка"), QStringLiteral("Введите ссылку ATI"));
        else
            show_info(QStringLiteral("Авторизация"), QStringLiteral("Войдите в ATI и нажмите ОК"));
        returned = true;
    });
    // This wait turns the event loop in which the box is opened, noticed by the watcher and
    // closed.
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
    worker.join();
    QVERIFY(!returned_while_open);
    // Shows that a line logged from within the box's event loop reached the pane, and that it was
    // the last one written.
    QVERIFY(pane_text().endsWith(QStringLiteral("UI still alive\n")));
    QCOMPARE(watcher.title, error ? QStringLiteral("Ошибка") : QStringLiteral("Авторизация"));
    QCOMPARE(watcher.text, error ? QStringLiteral("Введите ссылку ATI")
                                 : QStringLiteral("Войдите в ATI и нажмите ОК"));
    QCOMPARE(int(watcher.icon), icon);
    QVERIFY(watcher.owned_by_window);
    QVERIFY(watcher.window_blocked);
    // The other half of window_blocked: the window was disabled while the box was open and has to
    // be usable again afterwards.
    QVERIFY(main_window().app->isEnabled());
}

void TestWindow::box_on_ui_thread_runs_directly() {
    BoxWatcher watcher;
    // Armed first because show_info holds this thread until the box closes. The timer fires in the
    // box's own event loop and clicks OK; handing the call over to the UI thread and waiting for
    // it would hang here.
    watcher.arm();
    show_info(QStringLiteral("Авторизация"), QStringLiteral("текст"));
    QCOMPARE(watcher.text, QStringLiteral("текст"));
}

// Dispatchers paste the link and the token through this menu.
void TestWindow::field_menu_is_russian() {
    // Order counts, as the lists are compared whole. The ampersands mark the access keys and are
    // part of the translated text.
    const QStringList expected{
        QStringLiteral("&Отменить действие"), QStringLiteral("&Повторить действие"),
        QStringLiteral("&Вырезать"),          QStringLiteral("&Копировать"),
        QStringLiteral("В&ставить"),          QStringLiteral("Удалить"),
        QStringLiteral("Выделить всё")};
    for (QLineEdit* field : main_window().app->findChildren<QLineEdit*>()) {
        // The caller owns the menu that Qt creates here, so the smart pointer deletes it at the
        // end of each pass.
        std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
        QStringList texts;
        // Separators carry no text worth comparing. Menu texts hold the shortcut after a tab, so
        // keeping the part before it turns "В&ставить", tab, "Ctrl+V" into "В&ставить".
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                texts << action->text().section(QLatin1Char('\t'), 0, 0); // less the shortcut
        QCOMPARE(texts, expected);
    }
    // Guards the loop above, which would pass without checking anything if no field were found.
    QCOMPARE(main_window().app->findChildren<QLineEdit*>().size(), 4);
}

void TestWindow::chat_field_holds_the_finder() {
    MainWindow& w = main_window();
    QAction* action = w.find_chat_action;
    QVERIFY(action);
    QVERIFY(w.tg_chat_entry->actions().contains(action));
    QCOMPARE(action->text(), FIND_CHAT);
    QCOMPARE(action->toolTip(), FIND_CHAT);
    QVERIFY(!action->icon().isNull());

    // A button inside the field at its trailing end, named for screen readers, out of the Tab
    // order: Tab still goes from the chat ID to Start.
    const QList<QToolButton*> buttons = w.tg_chat_entry->findChildren<QToolButton*>();
    QCOMPARE(buttons.size(), 1);
    QToolButton* button = buttons[0];
    QVERIFY(button->isVisible());
    QVERIFY(button->geometry().left() > w.tg_chat_entry->width() / 2);
    QVERIFY(w.tg_chat_entry->rect().contains(button->geometry()));
    QCOMPARE(button->toolTip(), FIND_CHAT);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), FIND_CHAT);
    // Keyboard focus needs an active window, so activation is awaited before the field is focused
    // and Tab is pressed.
    w.app->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.app));
    w.tg_chat_entry->setFocus();
    QTRY_VERIFY(w.tg_chat_entry->hasFocus());
    QTest::keyClick(w.tg_chat_entry, Qt::Key_Tab);
    QTRY_VERIFY(w.start_button->hasFocus());

    // Four rows and two columns are just the labels and fields, so the finder takes up no cell of
    // its own in the grid.
    auto* grid = qobject_cast<QGridLayout*>(w.frm->layout());
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->columnCount(), 2);
}

void TestWindow::finder_is_reached_three_ways_data() {
    QTest::addColumn<QString>("way");
    // How many times the action should fire. Zero is a case of its own: the shortcut must stay
    // limited to the chat field.
    QTest::addColumn<int>("presses");
    QTest::newRow("its button clicked") << QStringLiteral("button") << 1;
    QTest::newRow("F4 in the chat field") << QStringLiteral("F4") << 1;
    QTest::newRow("F4 in another field does nothing") << QStringLiteral("F4 elsewhere") << 0;
    QTest::newRow("its entry in the field's context menu") << QStringLiteral("menu") << 1;
    QTest::newRow("the menu key, then its entry") << QStringLiteral("menu key") << 1;
}

void TestWindow::finder_is_reached_three_ways() {
    QFETCH(QString, way);
    QFETCH(int, presses);
    MainWindow& w = main_window();
    // Has to exist before the input is sent, since it records only signals emitted during its
    // lifetime.
    QSignalSpy pressed(w.find_chat_action, &QAction::triggered);
    QLineEdit* entry = way == u"F4 elsewhere" ? w.url_entry : w.tg_chat_entry;
    w.app->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w.app));
    entry->setFocus();
    QTRY_VERIFY(entry->hasFocus());
    if (way == u"button") {
        QTest::mouseClick(entry->findChild<QToolButton*>(), Qt::LeftButton);
    } else if (way.startsWith(u"F4")) {
        // Both F4 cases end up here and differ only in the field chosen above, which isolates the
        // effect of the focus.
        QTest::keyClick(entry, Qt::Key_F4);
    } else {
        const QPoint at(5, entry->height() / 2);
        // The reason tells a right click from the menu key. Both are sent to the same point,
        // inside the field near its left edge.
        QContextMenuEvent ask(way == u"menu" ? QContextMenuEvent::Mouse
                                             : QContextMenuEvent::Keyboard,
                              at, entry->mapToGlobal(at));
        // sendEvent runs the handler before it returns, so the test gets past this line only if
        // the menu is opened without waiting for it to close.
        QApplication::sendEvent(entry, &ask);
        QMenu* menu = nullptr;
        // The assignment sits inside the macro so that it is repeated on each try; menu is set as
        // soon as a popup is active.
        QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())));
        // The standard entries stay, the finder last.
        QStringList texts;
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                texts << action->text().section(QLatin1Char('\t'), 0, 0);
        // The seven standard entries plus the finder, separators not counted.
        QCOMPARE(texts.size(), 8);
        QVERIFY(texts.contains(QStringLiteral("В&ставить")));
        QCOMPARE(menu->actions().constLast(), w.find_chat_action);
        // Clicks the place where the entry is drawn instead of triggering the action, so the menu
        // has to be laid out and pass on real mouse input.
        QTest::mouseClick(menu, Qt::LeftButton, {},
                          menu->actionGeometry(w.find_chat_action).center());
    }
    // That nothing happens cannot be awaited by polling, so a fixed pause gives a late or second
    // signal time to arrive before counting.
    QTest::qWait(50);
    QCOMPARE(pressed.count(), presses);
}

void TestWindow::chat_written_from_worker_can_be_undone() {
    QLineEdit* entry = main_window().tg_chat_entry;
    // setText clears the undo history. The step undone below can therefore come only from
    // write_tg_chat, which for that reason must not fill the field with setText itself.
    entry->setText(QStringLiteral("-100 typed"));
    in_worker([] { write_tg_chat(QStringLiteral("-1001234567890")); });
    // Compared without retrying, so the new text has to be in the field by the time in_worker
    // returns.
    QCOMPARE(entry->text(), QStringLiteral("-1001234567890"));
    QVERIFY(!entry->isReadOnly());
    // A single undo has to bring back the whole old text, so the replacement must count as one
    // editing step.
    entry->undo();
    QCOMPARE(entry->text(), QStringLiteral("-100 typed"));
}

void TestWindow::chooser_from_worker_blocks_only_worker_data() {
    QTest::addColumn<QString>("answer");
    // Row numbers start at 0, so -1 is free to stand for a dialog that was dismissed.
    QTest::addColumn<int>("chosen"); // -1: nothing
    QTest::newRow("OK on the first row") << QStringLiteral("ok") << 0;
    QTest::newRow("the second row, then OK") << QStringLiteral("second") << 1;
    QTest::newRow("a double click on the third row") << QStringLiteral("double click") << 2;
    // The first row is current at the start, so one Down leads to row 1 and Return accepts it.
    QTest::newRow("Down and Return") << QStringLiteral("keys") << 1;
    QTest::newRow("Cancel") << QStringLiteral("cancel") << -1;
    QTest::newRow("Escape") << QStringLiteral("escape") << -1;
    QTest::newRow("closed") << QStringLiteral("close") << -1;
}

void TestWindow::chooser_from_worker_blocks_only_worker() {
    QFETCH(QString, answer);
    QFETCH(int, chosen);
    const QStringList rows = {QStringLiteral("группа «Диспетчерская»: -1001234567890"),
                              QStringLiteral("личный чат «Иван»: 123456789"),
                              QStringLiteral("канал «Грузы»: -1009876543210")};
    std::atomic<bool> returned = false;
    // Each flag starts with the value that would fail the test, except stayed_open, which is set
    // only by the rescue timer.
    bool returned_while_open = true, owned = false, blocked = false, stayed_open = false;
    QString title, text;
    QStringList listed;
    int first_current = -1;
    QObject scope; // declared last, so gone first
    // Set up before the worker starts. The callback runs in whichever event loop is turning when
    // the chooser is found and records everything before it answers, since the answer may end the
    // dialog.
    when(
        scope, [] { return open_chooser() != nullptr; },
        [&] {
            QDialog* dialog = open_chooser();
            auto* list = dialog->findChild<QListWidget*>();
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            returned_while_open = returned.load();
            owned = dialog->parentWidget() == main_window().app;
            blocked = !main_window().app->isEnabled();
            title = dialog->windowTitle();
            text = dialog->findChild<QLabel*>()->text();
            for (int i = 0; i < list->count(); ++i)
                listed << list->item(i)->text();
            first_current = list->currentRow();
            if (answer == u"ok") {
                buttons->button(QDialogButtonBox::Ok)->click();
            } else if (answer == u"second") {
                list->setCurrentRow(1);
                buttons->button(QDialogButtonBox::Ok)->click();
            } else if (answer == u"double click") {
                // visualItemRect gives viewport coordinates, so the clicks have to go to the
                // viewport and not to the list around it.
                const QPoint at = list->visualItemRect(list->item(2)).center();
                // A user's double click begins with an ordinary click, so that is sent first. It
                // must select the row without closing the dialog.
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
                QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
            } else if (answer == u"keys") {
                QTest::keyClick(list, Qt::Key_Down);
                QTest::keyClick(list, Qt::Key_Return);
            } else if (answer == u"cancel") {
                buttons->button(QDialogButtonBox::Cancel)->click();
            } else if (answer == u"escape") {
                QTest::keyClick(list, Qt::Key_Escape);
            } else {
                dialog->close();
            }
            // An answer that did not end it fails the case rather than hanging it.
            QTimer::singleShot(2000, dialog, [&stayed_open, dialog] {
                // The dialog is the timer's context object, so deleting it within the two seconds
                // cancels this callback. Otherwise reject() frees the worker, and the flag makes
                // the test fail afterwards.
                stayed_open = true;
                dialog->reject();
            });
        });
    // Written by the worker and read after join(), so it needs no lock.
    std::optional<qsizetype> got;
    std::thread worker([&] {
        got =
            choose(QStringLiteral("Выберите чат"), QStringLiteral("Куда отправлять грузы:"), rows);
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
    worker.join();
    QVERIFY(!returned_while_open);
    QVERIFY(!stayed_open);
    QVERIFY(owned);
    QVERIFY(blocked);
    QVERIFY(main_window().app->isEnabled());
    QCOMPARE(title, QStringLiteral("Выберите чат"));
    QCOMPARE(text, QStringLiteral("Куда отправлять грузы:"));
    QCOMPARE(listed, rows);
    QCOMPARE(first_current, 0);
    // An empty result is kept apart from row 0, which is a valid choice: -1 becomes nullopt, while
    // 0 becomes an optional holding 0.
    QCOMPARE(got, chosen < 0 ? std::nullopt : std::optional<qsizetype>(chosen));
}

// The finder's chooser and the worker's login box may be open together: the window takes
// input again only once both are gone.
void TestWindow::window_waits_for_the_last_of_two_dialogs() {
    std::atomic<bool> chooser_done = false, box_done = false;
    // A pointer because this thread is started later, from a callback, once the chooser is known
    // to be open.
    std::unique_ptr<std::thread> box_worker;
    bool blocked_with_chooser_left = false;
    std::thread chooser_worker([&] {
        choose(QStringLiteral("Выберите чат"), QStringLiteral("Куда:"),
               {QStringLiteral("a"), QStringLiteral("b")});
        chooser_done = true;
    });
    QObject scope; // declared last, so gone first
    when(
        scope, [] { return open_chooser() != nullptr; },
        [&] {
            // The box needs a second worker, as the first one is still waiting inside choose.
            // Starting it here fixes the order: chooser first, box on top.
            box_worker = std::make_unique<std::thread>([&] {
                show_info(QStringLiteral("Авторизация"), QStringLiteral("Войдите в ATI"));
                box_done = true;
            });
            // The nested callbacks capture locals of the test itself by reference, not those of
            // the enclosing callback, so they stay valid after that callback has returned.
            when(
                scope, [] { return open_box() != nullptr; },
                [&] {
                    open_box()->button(QMessageBox::Ok)->click();
                    // Waits until show_info has returned on its worker and not just for the click,
                    // so the box's own clean-up is over before the window is examined.
                    when(
                        scope, [&] { return box_done.load(); },
                        [&] {
                            // The moment under test: one dialog is gone and the other is still
                            // open, so the window has to be disabled still. Rejecting the chooser
                            // then releases the first worker.
                            blocked_with_chooser_left = !main_window().app->isEnabled();
                            open_chooser()->reject();
                        });
                });
        });
    QTRY_VERIFY_WITH_TIMEOUT(chooser_done.load() && box_done.load(), 10000);
    chooser_worker.join();
    // The pointer is set by now, because box_done can become true only on the thread it holds.
    box_worker->join();
    QVERIFY(blocked_with_chooser_left);
    QVERIFY(main_window().app->isEnabled());
}

// Pasted in, read for every send, and on screen only as bullets, also to a screen reader, until
// the eye shows it.
void TestWindow::token_field_masks_the_token() {
    QLineEdit* entry = main_window().tg_token_entry;
    const QString token = QStringLiteral("123456789:AAH-secret_Part");
    QGuiApplication::clipboard()->setText(token);
    entry->setFocus();
    // Pastes with the keyboard, as a user would, so the test covers the field's own handling of
    // the paste.
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(entry->text(), token);
    QString read;
    in_worker([&] { read = read_tg_token(); });
    QCOMPARE(read, token);
    // One mask character per character of the token: the length is kept while the content is
    // hidden.
    QCOMPARE(entry->displayText().size(), token.size());
    QVERIFY2(!entry->displayText().contains(QStringLiteral("secret")),
             qPrintable(entry->displayText()));

    // Nothing of it leaves through the clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Selecting everything first matters: copying with no selection would leave the clipboard
    // alone in a field without masking too.
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(entry, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(entry);
    QVERIFY(accessible);
    // Collects what a screen reader could ask for: four kinds of text and, where the field offers
    // a text interface, its whole content and its first line. It asks anew on each call, so it can
    // be used again after the eye has been switched.
    const auto told = [&] {
        QStringList texts;
        for (const QAccessible::Text kind :
             {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help})
            texts << accessible->text(kind);
        if (QAccessibleTextInterface* text = accessible->textInterface()) {
            texts << text->text(0, text->characterCount());
            int start = 0, end = 0;
            texts << text->textAtOffset(0, QAccessible::LineBoundary, &start, &end);
        }
        return texts.join(u'|');
    };
    QVERIFY2(!told().contains(QStringLiteral("secret")), qPrintable(told()));

    QCOMPARE(entry->actions().size(), 1);
    QAction* eye = entry->actions().first();
    QVERIFY(!eye->icon().isNull());
    // The tooltip names what the next press will do, not the present state, so it changes with
    // each trigger.
    QCOMPARE(eye->toolTip(), QStringLiteral("Показать токен"));
    eye->trigger();
    QCOMPARE(entry->displayText(), token);
    QCOMPARE(eye->toolTip(), QStringLiteral("Скрыть токен"));
    eye->trigger();
    QCOMPARE(entry->echoMode(), QLineEdit::Password);
    QCOMPARE(eye->toolTip(), QStringLiteral("Показать токен"));
    // Repeated after showing and hiding, to make sure that the accessible texts are masked again
    // and do not keep the token from the moment it was visible.
    QVERIFY(!told().contains(QStringLiteral("secret")));
}

// The moc file included after this is needed because the Q_OBJECT class is declared in a source
// file and not in a header; it defines the meta-object through which Qt Test finds the slots.
KARGOLAN_TEST_MAIN(QApplication, TestWindow)
#include "tst_window.moc"
