#include "browser/browser_session.h"
#include "notify/chat_finder.h"
#include "platform/platform.h"
#include "polling/session_end.h"
#include "polling/worker.h"
#include "ui/main_window.h"
#include "ui/one_copy.h"
#include "ui/translation.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    kargolan::browser::fix_profile_dir();

    QApplication qt(argc, argv);
    // A second copy would end the first one's driver at its Start: it hands over and ends.
    if (!kargolan::ui::claim_the_one_copy())
        kargolan::platform::end_now(0);
    if (!kargolan::ui::install_qt_russian())
        std::fputs("kargolan: Qt's Russian texts did not load\n", stderr);
    kargolan::ui::MainWindow& window = kargolan::ui::build_window();
    kargolan::polling::connect_buttons(window);
    kargolan::notify::connect_chat_finder(window);
    kargolan::polling::end_with_the_session();
    window.app->show();
    kargolan::ui::keep_on_screen(window.app);
    const int code = QApplication::exec();

    // Closing the window ends the program at once: a worker may still be polling or be
    // blocked on the UI thread, and nothing it holds may be torn down under it.
    std::fflush(nullptr);
    kargolan::platform::end_now(code);
}
