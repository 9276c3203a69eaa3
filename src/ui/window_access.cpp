#include "ui/window_access.h"

#include "ui/main_window.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTextCursor>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace kargolan::ui {
namespace {

bool on_ui_thread() {
    return QThread::currentThread() == qApp->thread();
}

// Runs f on the UI thread and waits for it; runs it directly when already there.
template <class F> auto run_on_ui(F f) -> decltype(f()) {
    if (on_ui_thread())
        return f();
    if constexpr (std::is_void_v<decltype(f())>) {
        QMetaObject::invokeMethod(qApp, f, Qt::BlockingQueuedConnection);
    } else {
        decltype(f()) result{};
        QMetaObject::invokeMethod(
            qApp, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

// Lines logged by workers wait here until the UI thread appends them. One pending flush
// at a time keeps a chatty worker from flooding the event queue, and a bounded batch per
// flush keeps the UI responsive however far behind it is.
constexpr qsizetype MAX_BATCH_CHARS = 64 * 1024;

struct LogQueue {
    std::mutex lock;
    QString pending;
    bool flush_posted = false;
};

LogQueue& log_queue() {
    static LogQueue queue;
    return queue;
}

void append_to_pane(const QString& text) {
    QPlainTextEdit* pane = main_window().text_box;
    if (!pane)
        return;
    // A cursor of our own: the user's caret and selection stay where they are.
    QTextCursor end(pane->document());
    end.movePosition(QTextCursor::End);
    end.insertText(text);
    QScrollBar* bar = pane->verticalScrollBar();
    bar->setValue(bar->maximum());
}

// Appends one batch; true when more is waiting.
bool append_batch() {
    LogQueue& q = log_queue();
    QString batch;
    bool more = false;
    {
        std::lock_guard guard(q.lock);
        if (q.pending.size() <= MAX_BATCH_CHARS) {
            batch.swap(q.pending);
        } else {
            // Cut after a line feed so that a surrogate pair is never split.
            qsizetype cut = q.pending.lastIndexOf(QLatin1Char('\n'), MAX_BATCH_CHARS - 1) + 1;
            if (cut <= 0)
                cut = q.pending.size();
            batch = q.pending.left(cut);
            q.pending.remove(0, cut);
        }
        more = !q.pending.isEmpty();
        q.flush_posted = more;
    }
    append_to_pane(batch);
    return more;
}

void flush_posted_log() {
    if (append_batch())
        QMetaObject::invokeMethod(qApp, &flush_posted_log, Qt::QueuedConnection);
}

QString read_field(QLineEdit* MainWindow::*field) {
    return run_on_ui([field] {
        QLineEdit* entry = main_window().*field;
        return entry ? entry->text() : QString();
    });
}

// Dialogs open now, the innermost last: the main window takes input again once all are gone
// (the worker's login box and the finder's chooser may be open together). UI thread only.
int open_dialogs = 0;

// Shows the dialog and returns its result once the user dismisses it. It keeps the main
// window from taking input by disabling it rather than through Qt's modality: a window blocked
// by a modal dialog ignores the window manager's close request, and closing the main window
// must end the program at once, dialog or not.
int run_modal(QDialog& dialog) {
    QWidget* app = main_window().app;
    dialog.setWindowModality(Qt::NonModal);
    QEventLoop until_dismissed;
    int result = QDialog::Rejected;
    QObject::connect(&dialog, &QDialog::finished, &until_dismissed, [&](int code) {
        result = code;
        until_dismissed.quit();
    });
    if (app)
        app->setEnabled(false);
    ++open_dialogs;
    dialog.setEnabled(true); // a window of its own: not disabled along with its owner
    dialog.show();
    dialog.activateWindow();
    until_dismissed.exec();
    if (--open_dialogs == 0 && app)
        app->setEnabled(true);
    return result;
}

void show_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
    run_on_ui([&] {
        QMessageBox box(icon, title, text, QMessageBox::Ok, main_window().app);
        run_modal(box);
    });
}

} // namespace

void log(const QString& msg) {
    QString line = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    line.reserve(line.size() + msg.size() + 4);
    line += QStringLiteral(" — ");
    line += msg;
    line += QLatin1Char('\n');

    LogQueue& q = log_queue();
    bool post = false;
    {
        std::lock_guard guard(q.lock);
        q.pending += line;
        if (!q.flush_posted) {
            q.flush_posted = true;
            post = true;
        }
    }
    if (on_ui_thread()) {
        // Lines that workers queued earlier go first, so the order holds.
        while (append_batch()) {
        }
    } else if (post) {
        QMetaObject::invokeMethod(qApp, &flush_posted_log, Qt::QueuedConnection);
    }
}

QString read_url() {
    return read_field(&MainWindow::url_entry);
}
QString read_interval() {
    return read_field(&MainWindow::interval_entry);
}
QString read_tg_token() {
    return read_field(&MainWindow::tg_token_entry);
}
QString read_tg_chat() {
    return read_field(&MainWindow::tg_chat_entry);
}

void show_error(const QString& title, const QString& text) {
    show_box(QMessageBox::Critical, title, text);
}

void show_info(const QString& title, const QString& text) {
    show_box(QMessageBox::Information, title, text);
}

void write_tg_chat(const QString& text) {
    run_on_ui([&] {
        if (QLineEdit* entry = main_window().tg_chat_entry) {
            entry->selectAll();
            entry->insert(text); // typed over rather than set: the undo history stays
        }
    });
}

std::optional<qsizetype> choose(const QString& title, const QString& text,
                                const QStringList& rows) {
    return run_on_ui([&]() -> std::optional<qsizetype> {
        QDialog dialog(main_window().app);
        dialog.setWindowTitle(title);
        auto* column = new QVBoxLayout(&dialog);
        auto* label = new QLabel(text, &dialog);
        label->setWordWrap(true);
        column->addWidget(label);
        auto* list = new QListWidget(&dialog);
        list->addItems(rows);
        list->setCurrentRow(0);
        int widest = 0;
        for (const QString& row : rows)
            widest = std::max(widest, list->fontMetrics().horizontalAdvance(row));
        list->setMinimumWidth(widest + 4 * list->frameWidth() +
                              list->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        column->addWidget(list);
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        column->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
        list->setFocus();
        if (run_modal(dialog) != QDialog::Accepted || list->currentRow() < 0)
            return std::nullopt;
        return list->currentRow();
    });
}

} // namespace kargolan::ui
