#include "browser/extraction.h"

#include <QUrl>

#include <stdexcept>
#include <thread>

namespace kargolan::browser {

namespace {

QString card_text(WebDriver& driver, const QString& card) {
    try {
        return driver.element_text(card);
    } catch (const std::exception&) {
        return QStringLiteral("\u2014");
    }
}

// The DOM property, not the attribute: a relative link arrives resolved, so it opens from
// the Telegram chat; an "a" without href gives "".
QString card_link(WebDriver& driver, const QString& card) {
    try {
        const QStringList links = driver.find_elements(card, QStringLiteral("a"));
        if (links.isEmpty())
            return {};
        return driver.element_property(links.first(), QStringLiteral("href")).toString();
    } catch (const std::exception&) {
        return {};
    }
}

// Where the page is, or "" when the browser cannot say: the address only adds to the report.
// Asked of the document itself: on Chrome's own error page the driver's current address
// still names the link, while the document is "chrome-error://chromewebdata/".
QString landed_url(WebDriver& driver) {
    try {
        return driver.execute_script(QStringLiteral("return document.URL;")).toString();
    } catch (const std::exception&) {
        return {};
    }
}

// Where the page landed; throws when that is Chrome's own error page, which a refused
// connection or a port Chrome blocks can "load" without the driver reporting a failure.
QString landed_or_fail(WebDriver& driver, const QString& url) {
    QString landed = landed_url(driver);
    if (landed.startsWith(u"chrome-error:"))
        throw std::runtime_error(
            QStringLiteral("Страница %1 не открылась: браузер показал свою страницу ошибки")
                .arg(url)
                .toStdString());
    return landed;
}

// Another page, not the same one spelt differently: the query and fragment may be rewritten
// by the listing's own scripts, a trailing slash or http to https is no move either.
bool another_page(const QString& wanted, const QString& landed) {
    const auto place = [](const QString& address) {
        const QUrl u = QUrl::fromUserInput(address).adjusted(
            QUrl::RemoveScheme | QUrl::RemoveQuery | QUrl::RemoveFragment |
            QUrl::StripTrailingSlash | QUrl::NormalizePathSegments | QUrl::RemoveUserInfo |
            QUrl::RemovePort);
        return u.toString(QUrl::FullyEncoded);
    };
    return place(wanted) != place(landed);
}

} // namespace

void open_page(WebDriver& driver, const QString& url) {
    driver.navigate(url);
    landed_or_fail(driver, url);
}

QStringList parse_ati(WebDriver& driver, const QString& url, std::chrono::milliseconds wait,
                      QString* moved_to) {
    driver.navigate(url);
    std::this_thread::sleep_for(wait);
    const QString landed = landed_or_fail(driver, url);
    if (moved_to)
        *moved_to = !landed.isEmpty() && another_page(url, landed) ? landed : QString();
    const QStringList cards = driver.find_elements(QStringLiteral("section"));
    QStringList entries;
    for (const QString& card : cards.mid(0, MAX_CARDS)) {
        const QString text = card_text(driver, card);
        const QString link = card_link(driver, card);
        if (!link.isEmpty())
            entries.append(text + QLatin1Char('\n') + link);
    }
    return entries;
}

} // namespace kargolan::browser
