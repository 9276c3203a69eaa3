/*
 * Reads the window's log back as plain text, and answers message boxes from a timer, whose ticks
 * still arrive while a box runs its own event loop.
 */
#include "window_probe.h"

#include "ui/main_window.h"

#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

namespace kargolan::test {

QStringList log_messages() {
    // "HH:MM:SS — " is 11 characters; lines without it continue a multi-line message.
    constexpr qsizetype STAMP = 11;
    QStringList out;
    const QStringList lines =
        ui::main_window().text_box->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // "12:34:56 — Sent" gives "Sent"; a bare stamp of 11 characters gives nothing.
    for (const QString& line : lines)
        if (line.size() > STAMP && line[2] == QLatin1Char(':'))
            out.append(line.mid(STAMP));
    return out;
}

QMessageBox* open_box() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            return box;
    return nullptr;
}

void watch_boxes(QTimer& timer, std::function<void(QMessageBox&)> seen) {
    // The connection lasts as long as the timer, not just until it stops; watching one timer twice
    // runs both callbacks on each tick.
    QObject::connect(&timer, &QTimer::timeout, [seen = std::move(seen)] {
        if (QMessageBox* box = open_box())
            seen(*box);
    });
    timer.start(20);
}

void keep_accepting_boxes(QTimer& timer) {
    watch_boxes(timer, [](QMessageBox& box) { box.button(QMessageBox::Ok)->click(); });
}

} // namespace kargolan::test
