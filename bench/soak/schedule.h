// The soak's schedule of faults, and the fakes' answers it calls for.
#pragma once

#include "e2e_fixture.h"
#include "http_fake.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <utility>
#include <vector>

namespace soak {

// Settle serves cards until the chat has heard that polling works again and the health
// watch's hold after it has passed, so that the next outage is one of its own.
enum class Listing { Cards, Refuse, Status500, Empty, Login, LoginPage, Kill, Settle };
enum class Bot { Ok, Drop, TooMany, BadGateway, Silent };

struct Step {
    Listing listing = Listing::Cards;
    Bot bot = Bot::Ok;
    const char* fault = nullptr; // a name for a faulty step, the same over one fault
};

// The watch's hold after a recovery, compressed as the month is: longer than three failed
// polls at interval 0 (a second each), so that a flapping listing shows as one.
constexpr std::chrono::seconds HOLD{4};

// What the chat is to hear of a fault: its alerts, by what each asks ("its text", "login",
// "restart"), and its "works again" messages; for a flapping fault, at most these, and at
// least one of each.
struct Told {
    std::vector<const char*> asks;
    int recoveries = 0;
    bool at_most = false;
};

const Told& told_for(const char* fault);

// The flapping listing's fault.
inline constexpr char FLAPPING[] = "listing fails 3 polls of 4";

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
