#include "browser/extraction.h"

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

} // namespace

QStringList parse_ati(WebDriver& driver, const QString& url, std::chrono::milliseconds wait) {
    driver.navigate(url);
    std::this_thread::sleep_for(wait);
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
