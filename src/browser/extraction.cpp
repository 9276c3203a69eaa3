#include "browser/extraction.h"

#include <QJsonArray>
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

// Where the page is, and whether it asks for a password, in one command; "" and false when
// the browser cannot say, and the page is then read as any other. Only a password field on
// screen asks: a site's header may keep a hidden login form on every page. The address is
// asked of the document itself: on Chrome's own error page the driver's current address still
// names the link, while the document is "chrome-error://chromewebdata/".
Landing look_around(WebDriver& driver) {
    try {
        const QJsonArray seen =
            driver
                .execute_script(
                    QStringLiteral("return [document.URL, Array.from(document.querySelectorAll("
                                   "'input[type=password]')).some(e => e.getClientRects().length "
                                   "> 0 && getComputedStyle(e).visibility !== 'hidden')];"))
                .toArray();
        return {.address = seen.at(0).toString(), .asks_password = seen.at(1).toBool()};
    } catch (const std::exception&) {
        return {};
    }
}

// Where the page landed; throws when that is Chrome's own error page, which a refused
// connection or a port Chrome blocks can "load" without the driver reporting a failure.
Landing landed_or_fail(WebDriver& driver, const QString& url) {
    Landing landed = look_around(driver);
    if (landed.address.startsWith(u"chrome-error:"))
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
                      Landing* landing) {
    driver.navigate(url);
    std::this_thread::sleep_for(wait);
    // After the wait, as the cards are read: a login form may be drawn by the page's scripts.
    Landing here = landed_or_fail(driver, url);
    here.moved = !here.address.isEmpty() && another_page(url, here.address);
    if (landing)
        *landing = here;
    if (here.asks_password)
        return {};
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
