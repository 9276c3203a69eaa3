#pragma once

#include <QStringList>

#include <functional>

class QMessageBox;
class QTimer;

// What the polling tests read off the window.
namespace kargolan::test {

// The log's messages without their time stamps, one per stamped line.
QStringList log_messages();

// The message box that is open now, if any.
QMessageBox* open_box();

// Calls `seen` with the open message box on each of `timer`'s ticks until the timer stops or
// goes. The timer belongs to the test's scope: a test that fails and returns early leaves no
// callback behind to run on its dead locals inside the next test.
void watch_boxes(QTimer& timer, std::function<void(QMessageBox&)> seen);

// Presses OK on each message box as it opens, the login box among them, on `timer`'s ticks
// until it is stopped, as a dispatcher who has logged in would.
void keep_accepting_boxes(QTimer& timer);

} // namespace kargolan::test
