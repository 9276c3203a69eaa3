// The soak's schedule of faults, and the fakes' answers it calls for.
#pragma once

#include "e2e_fixture.h"
#include "http_fake.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace soak {

enum class Listing { Cards, Refuse, Status500, Empty, Login, Kill };
enum class Bot { Ok, Drop, TooMany, BadGateway, Silent };

struct Step {
    Listing listing = Listing::Cards;
    Bot bot = Bot::Ok;
    const char* fault = nullptr; // a name for a faulty step, the same over one fault
};

// Listing requests served with cards before the schedule's first pass begins.
constexpr int WARM_UP_STEPS = 10;

// Listing requests in one pass of the schedule.
int cycle_length();

// The step for the listing's request number `n` (from 1), and which pass of the cycle it is in.
std::pair<Step, int> step_at(int n);

// A listing whose cards name the request that served them, so that every post is traced to
// one poll; serial 0 gives no cards.
QByteArray listing(int serial);

// The serial in a loads message, or 0.
int serial_of(const QString& text);

kargolan::test::HttpResponse bot_answer(Bot mode);

} // namespace soak
