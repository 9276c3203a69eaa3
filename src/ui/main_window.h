#pragma once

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

} // namespace kargolan::ui
