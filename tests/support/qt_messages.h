#pragma once

#include <QString>

// Qt's own messages during a test, to show what never reached them (a bot token).
namespace kargolan::test {

// From now on every message Qt prints is also kept here; it is passed on as before.
void capture_qt_messages();

// All messages kept so far, one a line.
QString qt_messages();

void forget_qt_messages();

} // namespace kargolan::test
