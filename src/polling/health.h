#pragma once

#include <QString>

#include <chrono>
#include <optional>

// Whether polling still does its job, told to the chat: the dispatcher on the road sees only
// Telegram, where a broken poll and a listing without loads both look like silence.
namespace kargolan::polling::health {

using Clock = std::chrono::steady_clock;

// Polls in a row that failed or landed on another page before the chat hears of it: one or
// two are a network hiccup or a slow page, three (15 minutes at the default interval) are not.
inline constexpr int OUTAGE_POLLS = 3;
// While an outage lasts, the chat is reminded of it this often.
inline constexpr std::chrono::hours REMIND_EVERY{24};
// A listing that shows nothing for this long may be a login lost without a redirect.
inline constexpr std::chrono::hours EMPTY_DAY{24};

enum class Found {
    Cards,     // at least one card
    Empty,     // no card, on the link itself
    Elsewhere, // no card, on another page than the link (a login page, say)
    Failed,    // the poll failed
};

// What one poll came to.
struct Poll {
    Found found = Found::Cards;
    // Elsewhere: the address the page went on to; Failed: the failure's text.
    QString detail = {};
    // Failed: the browser or its driver is gone and only Stop, then Start bring it back.
    bool browser_gone = false;
};

struct Limits {
    int outage_polls = OUTAGE_POLLS;
    Clock::duration remind_every = REMIND_EVERY;
    Clock::duration empty_day = EMPTY_DAY;
};

enum class Say { Nothing, Alert, Remind, Recovered };

struct Decision {
    Say say = Say::Nothing;
    QString text = {}; // the message for the chat, one line
};

// What the watch remembers between polls. An outage runs from the poll that opens it to the
// next poll that reads cards; what is wrong may change inside it without a new message.
struct Watch {
    int bad_in_row = 0;                     // polls in a row that failed or landed elsewhere
    std::optional<Clock::time_point> since; // the last poll with cards, or the first poll
    bool in_outage = false;
    bool alerted = false;                       // this outage's alert got through
    std::optional<Clock::time_point> last_said; // when its alert or reminder got through
    bool recovery_owed = false;                 // the chat heard of an outage, not of its end
};

// Takes one poll into the watch and says what the chat should hear of it. A message that
// does not get through is asked for again at the next poll that still calls for it.
Decision observe(Watch& watch, const Poll& poll, Clock::time_point now, const Limits& limits = {});

// The decision's message got through.
void delivered(Watch& watch, const Decision& decision, Clock::time_point now);

// The watch for a new worker: a Start is the user at the PC, so the counts start afresh, but a
// chat that was told of an outage still hears that polling works again.
Watch restarted(const Watch& watch);

} // namespace kargolan::polling::health
