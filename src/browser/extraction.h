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

// Where a listing's navigation ended up.
struct Landing {
    QString address = {};       // the page's own address; "" when the browser cannot say
    bool moved = false;         // another page than the link (a login page, say)
    bool asks_password = false; // a login page, wherever its address is
};

// Opens url and returns "text\nlink" for each of the first ten "section" cards that has a
// link, in page order. A card whose text cannot be read gives "—"; one without a link is
// dropped but counts towards the ten. A page with a password field is a login page: however
// it is laid out, it gives no entries. Navigation and search failures are thrown, and so is
// a page that is the browser's own error page. landing, when given, receives where the page
// ended up.
QStringList parse_ati(WebDriver& driver, const QString& url,
                      std::chrono::milliseconds wait = CARD_WAIT, Landing* landing = nullptr);

} // namespace kargolan::browser
