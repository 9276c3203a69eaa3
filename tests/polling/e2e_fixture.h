#pragma once

// Shared by the end-to-end tests: a fake exchange, a fake Bot API and a look at the log.
#include "http_fake.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace kargolan::test {

inline constexpr char FAKE_TOKEN[] = "123456:TEST-token-not-real";

// A listing page of `cards` load cards, each "Груз N" with a relative link /load/N.
QByteArray listing_page(int cards);

// The exchange's login page as it may be laid out: sections with links, and a password field.
QByteArray login_page();

// The card entry that the browser reads from card n of listing_page() served at base.
QString card_entry(const QUrl& base, int n);

// The "text" field of a recorded sendMessage form body, decoded.
QString sent_text(const HttpRequest& request);

// The Bot API's answer to a message that went out.
HttpResponse bot_ok();

// What the browser tests need and this machine lacks (Chromium, ChromeDriver, a display), or "".
QString browser_missing();
bool in_ci();

// Ends initTestCase when `missing` names something: a failure in CI, so that a broken runner
// cannot pass, a skip elsewhere.
#define KARGOLAN_REQUIRE_NOTHING_MISSING(missing)                                                  \
    do {                                                                                           \
        if (const QString what = (missing); !what.isEmpty()) {                                     \
            if (kargolan::test::in_ci())                                                           \
                QFAIL(qPrintable(what));                                                           \
            QSKIP(qPrintable(what));                                                               \
        }                                                                                          \
    } while (false)

} // namespace kargolan::test
