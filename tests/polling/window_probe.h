#pragma once

#include <QStringList>

class QMessageBox;

// What the polling tests read off the window.
namespace kargolan::test {

// The log's messages without their time stamps, one per stamped line.
QStringList log_messages();

// The message box that is open now, if any.
QMessageBox* open_box();

} // namespace kargolan::test
