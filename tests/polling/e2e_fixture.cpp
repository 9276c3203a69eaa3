/*
 * Makes the web pages and the Bot API answer that fake servers hand out in the end-to-end tests,
 * and the texts expected back from them. listing_page and card_entry describe the same cards and
 * must be changed together. The rest reads the environment to tell whether the browser tests can
 * run on this machine.
 */
#include "e2e_fixture.h"

#include <QStandardPaths>

namespace kargolan::test {

QByteArray listing_page(int cards) {
    QByteArray page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Грузы</title></head><body>";
    for (int n = 1; n <= cards; ++n)
        page += "<section><p>Груз " + QByteArray::number(n) + "</p><a href=\"/load/" +
                QByteArray::number(n) + "\">открыть</a></section>";
    return page + "</body></html>";
}

QByteArray login_page() {
    // The sections have the same shape as the cards of listing_page, a paragraph and a link, so
    // finding such sections does not prove that a page lists loads.
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Вход</title></head><body>"
           "<section><p>Вход в ATI.SU</p><a href=\"/restore\">Забыли пароль?</a></section>"
           "<section><p>Нет учётной записи?</p><a href=\"/register\">Регистрация</a></section>"
           "<form><input name=\"login\"><input type=\"password\" name=\"password\"></form>"
           "</body></html>";
}

QString card_entry(const QUrl& base, int n) {
    // Three lines: the paragraph, the link's text and the link made absolute. For n = 2 the last
    // is /load/2 resolved against base.
    return QStringLiteral("Груз %1\nоткрыть\n%2")
        .arg(n)
        .arg(base.resolved(QUrl(QStringLiteral("/load/%1").arg(n))).toString());
}

QString sent_text(const HttpRequest& request) {
    for (const QByteArray& field : request.body.split('&'))
        if (field.startsWith("text="))
            return QString::fromUtf8(
                QByteArray::fromPercentEncoding(field.mid(5).replace('+', ' ')));
    return {};
}

HttpResponse bot_ok() {
    return HttpResponse{.status = 200,
                        .content_type = "application/json",
                        .body = R"({"ok":true,"result":{"message_id":1}})"};
}

bool in_ci() {
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

QString browser_missing() {
    const bool chrome = !QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty() ||
                        !QStandardPaths::findExecutable(QStringLiteral("google-chrome")).isEmpty();
    const bool driver = !QStandardPaths::findExecutable(QStringLiteral("chromedriver")).isEmpty();
    const bool display = !qEnvironmentVariable("DISPLAY").isEmpty();
    // Names the first thing missing in this order; an empty string means nothing is.
    return !chrome    ? QStringLiteral("no Chromium or Chrome on PATH")
           : !driver  ? QStringLiteral("no chromedriver on PATH")
           : !display ? QStringLiteral("no X display")
                      : QString();
}

} // namespace kargolan::test
