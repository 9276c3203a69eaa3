// Sends one message with kargolan::notify::send_to_telegram to the Bot API address given,
// from a Windows program, so through Qt's schannel TLS backend; prints whether it was sent
// and what the log pane shows. Usage: win_tls_probe <base URL> [<PEM certificate to trust>]
#include "notify/telegram.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSslCertificate>
#include <QSslSocket>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fputs("usage: win_tls_probe <base URL> [<certificate.pem>]\n", stderr);
        return 2;
    }
    std::printf("backend=%s\n", qUtf8Printable(QSslSocket::activeBackend()));
    kargolan::ui::MainWindow& w = kargolan::ui::build_window();
    w.tg_token_entry->setText(QStringLiteral("123456:TEST-token-not-real"));
    w.tg_chat_entry->setText(QStringLiteral("-1001234567"));
    kargolan::notify::TelegramEndpoint endpoint;
    endpoint.base = args[1];
    if (args.size() > 2) {
        QFile pem(args[2]);
        if (!pem.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qUtf8Printable(args[2]));
            return 2;
        }
        endpoint.extra_ca_certificates = QSslCertificate::fromData(pem.readAll(), QSsl::Pem);
    }
    const bool sent =
        kargolan::notify::send_to_telegram(QStringLiteral("Проверка связи 🚛"), endpoint);
    std::printf("sent=%d\nlog=%s\n", sent ? 1 : 0,
                qUtf8Printable(w.text_box->toPlainText().trimmed()));
    std::fflush(stdout);
    return 0;
}
