#pragma once

#include <QString>

// Looking at and closing top-level windows of other processes on the X display, as a
// window manager would. Tests that start the real program use it.
namespace kargolan::test::x11 {

bool display_available();

// The first mapped top-level window whose title is exactly `title`; 0 if none.
unsigned long find_window(const QString& title);

// How many mapped top-level windows have exactly that title.
int count_windows(const QString& title);

// Asks the window to close through WM_DELETE_WINDOW, the window manager's close button.
bool request_close(unsigned long window);

} // namespace kargolan::test::x11
