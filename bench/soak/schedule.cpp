#include "schedule.h"

#include <cstring>

namespace soak {

namespace {

const char* const REFUSED = "listing refuses connections";
const char* const STATUS_500 = "listing answers 500";
const char* const LOGIN_LOST = "login lost";
const char* const LOGIN_PAGE = "login page in sections";
const char* const KILLED = "browser killed";
const char* const FAILS_THEN_KILLED = "listing fails, then browser killed";
const char* const FLAPS = FLAPPING;

// One pass of the schedule, as (steps, step); a step is one request for the listing. A fault is
// followed by three good polls, so that each recovery shows on its own, and an outage also by
// the hold.
const std::vector<std::pair<int, Step>> CYCLE = {
    {3, {}},
    {2, {Listing::Cards, Bot::Drop, "Bot API drops the connection"}},
    {3, {}},
    {2, {Listing::Cards, Bot::TooMany, "Bot API answers 429"}},
    {3, {}},
    {2, {Listing::Cards, Bot::BadGateway, "Bot API answers 502"}},
    {3, {}},
    {1, {Listing::Cards, Bot::Silent, "Bot API stays silent"}},
    {3, {}},
    {1, {Listing::Refuse, Bot::Ok, REFUSED}},
    {1, {Listing::Settle}},
    {3, {}},
    {4, {Listing::Status500, Bot::Ok, STATUS_500}},
    {1, {Listing::Settle}},
    {3, {}},
    {3, {Listing::Empty, Bot::Ok, "listing is empty"}},
    {3, {}},
    // The alert falls on the third poll, when the Bot API drops it: it must come later.
    {2, {Listing::Login, Bot::Ok, LOGIN_LOST}},
    {2, {Listing::Login, Bot::Drop, LOGIN_LOST}},
    {2, {Listing::Login, Bot::Ok, LOGIN_LOST}},
    {1, {Listing::Settle}},
    {3, {}},
    // A login page whose sections hold links, as cards do, at the link itself.
    {4, {Listing::LoginPage, Bot::Ok, LOGIN_PAGE}},
    {1, {Listing::Settle}},
    {3, {}},
    {1, {Listing::Kill, Bot::Ok, KILLED}},
    {1, {Listing::Settle}},
    {3, {}},
    // What to do changes inside the outage: first nothing, then Stop and Start.
    {4, {Listing::Status500, Bot::Ok, FAILS_THEN_KILLED}},
    {1, {Listing::Kill, Bot::Ok, FAILS_THEN_KILLED}},
    {1, {Listing::Settle}},
    {3, {}},
    {3, {Listing::Status500, Bot::Ok, FLAPS}},
    {1, {Listing::Cards, Bot::Ok, FLAPS}},
    {3, {Listing::Status500, Bot::Ok, FLAPS}},
    {1, {Listing::Cards, Bot::Ok, FLAPS}},
    {3, {Listing::Status500, Bot::Ok, FLAPS}},
    {1, {Listing::Cards, Bot::Ok, FLAPS}},
    {3, {Listing::Status500, Bot::Ok, FLAPS}},
    {1, {Listing::Cards, Bot::Ok, FLAPS}},
    {1, {Listing::Settle}},
    {3, {}},
};

const std::vector<std::pair<const char*, Told>> TOLD = {
    {REFUSED, {{"its text"}, 1}},
    {STATUS_500, {{"its text"}, 1}},
    {LOGIN_LOST, {{"login"}, 1}},
    {LOGIN_PAGE, {{"login"}, 1}},
    {KILLED, {{"restart"}, 1}},
    {FAILS_THEN_KILLED, {{"its text", "restart"}, 1}},
    // Unheld, it would be an alert and a "works again" for each of its four flaps.
    {FLAPS, {{"its text", "its text"}, 2, true}},
};

} // namespace

const Told& told_for(const char* fault) {
    static const Told nothing;
    for (const auto& [name, told] : TOLD)
        if (fault && std::strcmp(name, fault) == 0)
            return told;
    return nothing;
}

// Summed from the table, now 52, so a row added to CYCLE moves the pass boundaries by itself.
int cycle_length() {
    int n = 0;
    for (const auto& [count, step] : CYCLE)
        n += count;
    return n;
}

std::pair<Step, int> step_at(int n) {
    if (n <= WARM_UP_STEPS)
        return {Step{}, 0};
    const int length = cycle_length();
    // Requests count from 1, so request 11 is position 0 of pass 0. Request 14 is position 3: the
    // first row takes off 3, leaving 0, which falls in the first "Bot API drops the connection"
    // row. Request 63 starts pass 1.
    int at = (n - WARM_UP_STEPS - 1) % length;
    for (const auto& [count, step] : CYCLE) {
        if (at < count)
            return {step, (n - WARM_UP_STEPS - 1) / length};
        at -= count;
    }
    // Not reached while the counts add up to length, because at starts below their sum.
    return {Step{}, 0};
}

QByteArray listing(int serial) {
    QByteArray page = "<!doctype html><meta charset=utf-8><body>";
    for (int n = 1; serial > 0 && n <= 7; ++n)
        page += "<section><p>Груз " + QByteArray::number(serial) + '-' + QByteArray::number(n) +
                " Москва — Казань 20 т</p><a href=\"/load/" + QByteArray::number(n) +
                "\">открыть</a></section>";
    return page;
}

// Reads the first card only, which is enough because the cards of one page share their serial:
// "Груз 12-3" gives 12. Text between the mark and the dash that is not a number also gives 0.
int serial_of(const QString& text) {
    const QString mark = QStringLiteral("Груз ");
    const qsizetype from = text.indexOf(mark);
    if (from < 0)
        return 0;
    const qsizetype to = text.indexOf(u'-', from);
    return to < 0 ? 0 : text.mid(from + mark.size(), to - from - mark.size()).toInt();
}

kargolan::test::HttpResponse bot_answer(Bot mode) {
    using End = kargolan::test::HttpResponse::End;
    switch (mode) {
    case Bot::Ok:
        return kargolan::test::bot_ok();
    case Bot::Drop:
        return {.raw = QByteArray(), .end = End::reset};
    case Bot::TooMany:
        return {.status = 429,
                .content_type = "application/json",
                .body = R"({"ok":false,"error_code":429,"description":"Too Many Requests: )"
                        R"(retry after 1","parameters":{"retry_after":1}})"};
    case Bot::BadGateway:
        return {.status = 502, .body = "<html><body>502 Bad Gateway</body></html>"};
    case Bot::Silent:
        return {.silent = true};
    }
    // The switch has no default and names each mode; this line serves a value outside the enum.
    return kargolan::test::bot_ok();
}

} // namespace soak
