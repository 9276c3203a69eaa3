#pragma once

#include <QStringList>

class QMessageBox;
class QTimer;

// What the polling tests read off the window.
namespace kargolan::test {

// The log's messages without their time stamps, one per stamped line.
QStringList log_messages();

// The message box that is open now, if any.
QMessageBox* open_box();

// Presses OK on each message box as it opens, the login box among them, on `timer`'s ticks
// until it is stopped, as a dispatcher who has logged in would.
void keep_accepting_boxes(QTimer& timer);

} // namespace kargolan::test
