// The program as main.cpp wires it, with the exchange and the Bot API pointed at fakes and
// the login box dismissed by itself. The restart tests start, kill and close it like the
// real program. Arguments: home-url bot-base listing-url interval card-wait-ms token chat
// [idle | no-login]: no Start at all, or Start with the login box left open.
#include "browser/browser_session.h"
#include "polling/session_end.h"
#include "polling/worker.h"
#include "ui/main_window.h"
#include "ui/one_copy.h"
#include "window_probe.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    kargolan::browser::fix_profile_dir();
    QApplication qt(argc, argv);
    if (!kargolan::ui::claim_the_one_copy())
        std::_Exit(0);
    const QStringList args = QApplication::arguments();
    const QString mode = args.value(8);
    if (args.size() < 8 || args.size() > 9 ||
        !(mode.isEmpty() || mode == u"idle" || mode == u"no-login")) {
        std::fprintf(stderr, "usage: worker_host home bot listing interval card-wait-ms token chat "
                             "[idle|no-login]\n");
        return 2;
    }
    kargolan::polling::WorkerSettings settings;
    settings.exchange_home = args[1];
    settings.telegram.base = args[2];
    settings.card_wait = std::chrono::milliseconds(args[5].toInt());

    kargolan::ui::MainWindow& window = kargolan::ui::build_window();
    kargolan::polling::connect_buttons(window, settings);
    kargolan::polling::end_with_the_session(settings);
    window.url_entry->setText(args[3]);
    window.interval_entry->setText(args[4]);
    window.tg_token_entry->setText(args[6]);
    window.tg_chat_entry->setText(args[7]);
    window.app->show();

    QTimer login;
    if (mode.isEmpty())
        kargolan::test::keep_accepting_boxes(login);
    if (mode != u"idle")
        QTimer::singleShot(0, window.start_button, &QPushButton::click);

    const int code = QApplication::exec();
    std::fflush(nullptr);
    std::_Exit(code);
}
