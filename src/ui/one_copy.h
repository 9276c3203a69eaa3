#pragma once

#include <QString>

class QWidget;

// One copy of the program per user session: a second one would end the first one's ChromeDriver
// at its Start and share its chrome_profile, which Chrome lets only one browser use.
namespace kargolan::ui {

// The name under which the copies of the program in this user's session meet.
QString one_copy_name();

// Whether this is the one copy in the session. When another copy runs, that one is asked to
// bring its window forward and false comes back within a second, whatever it answers: this
// copy is to end. Otherwise true, and from now on this copy answers every later one by bringing
// the main window forward. A copy that crashed leaves nothing in the way. On the UI thread, with
// the QApplication made and before the window is built.
bool claim_the_one_copy(const QString& name = one_copy_name());

// Shows a window as it was before it was minimised, above the others and with the focus, and
// the boxes it owns in front of it.
void bring_forward(QWidget* window);

} // namespace kargolan::ui
