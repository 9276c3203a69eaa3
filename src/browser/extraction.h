#pragma once

#include "browser/webdriver.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace kargolan::browser {

// The time the listing's own scripts get to fill in the cards after every navigation.
inline constexpr std::chrono::milliseconds CARD_WAIT{6000};
inline constexpr int MAX_CARDS = 10;

// Navigates to url; throws when the browser shows its own error page instead.
void open_page(WebDriver& driver, const QString& url);

// Opens url and returns "text\nlink" for each of the first ten "section" cards that has a
// link, in page order. A card whose text cannot be read gives "—"; one without a link is
// dropped but counts towards the ten. Navigation and search failures are thrown, and so is
// a page that is the browser's own error page. moved_to, when given, receives the address
// the page went on to when that is another page than url (a login page, say), else "".
QStringList parse_ati(WebDriver& driver, const QString& url,
                      std::chrono::milliseconds wait = CARD_WAIT, QString* moved_to = nullptr);

} // namespace kargolan::browser
