#pragma once

#include <QRect>

class QAction;
class QWidget;
class QFrame;
class QLineEdit;
class QPushButton;
class QPlainTextEdit;

namespace kargolan::ui {

// The one window and its widgets. They live for the whole run and belong to the UI thread;
// other threads reach them only through the operations in window_access.h.
struct MainWindow {
    QWidget* app = nullptr;
    QFrame* frm = nullptr;
    QLineEdit* url_entry = nullptr;
    QLineEdit* interval_entry = nullptr;
    QLineEdit* tg_token_entry = nullptr;
    QLineEdit* tg_chat_entry = nullptr;
    QAction* find_chat_action = nullptr; // inside tg_chat_entry
    QFrame* btns = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPlainTextEdit* text_box = nullptr;
};

// Builds the window (not yet shown) and makes it the one that the window operations use.
// Needs a QApplication; call on the UI thread.
MainWindow& build_window();

// Deletes the window; afterwards no window operation may be called. For tests that build
// a fresh window per case.
void destroy_window();

// The current window. Only for the UI thread.
MainWindow& main_window();

// rect moved, and first shrunk where it is larger, so that it lies inside available.
QRect fit_into(const QRect& rect, const QRect& available);

// Moves a shown window, frame included, into its screen's available area (without the
// taskbar), shrinking it where it does not fit: at 150 % on a 1080p screen 850 × 700 is too
// tall.
void keep_on_screen(QWidget* window);

} // namespace kargolan::ui
