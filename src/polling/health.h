#pragma once

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// Whether polling still does its job, told to the chat: the dispatcher on the road sees only
// Telegram, where a broken poll and a listing without loads both look like silence.
namespace kargolan::polling::health {

// The watch's clock counts the time the computer spends suspended: on a laptop closed
// overnight, a day is still a day. Waits inside a poll stay on the steady clock.
struct Clock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

// Bad polls (failed, or landed on another page) before the chat hears of it: one or two are a
// network hiccup or a slow page, three (15 minutes at the default interval) are not. They
// need not come in a row: OUTAGE_POLLS among the last OUTAGE_WINDOW polls since the last
// cards open an outage too, so that a listing that fails every other poll and is empty in
// between is not taken for an empty listing.
inline constexpr int OUTAGE_POLLS = 3;
inline constexpr int OUTAGE_WINDOW = 6;
// A listing that fails again within this long of the chat hearing that it works again is
// flapping. It is told at once, as any outage, so no failure goes unheard; but that outage
// ends only after this long without a bad poll. So a listing that flaps for hours costs the
// chat three messages (alert, "works again", alert), not two for every flap, while a failure
// long after a recovery is an outage of its own. An hour is twelve polls at the default
// interval: long enough to tell a steady listing from one that flaps.
inline constexpr std::chrono::hours RECOVERY_HOLD{1};
// While an outage lasts, the chat is reminded of it this often.
inline constexpr std::chrono::hours REMIND_EVERY{24};
// A listing that shows nothing for this long may be a login lost without a redirect.
inline constexpr std::chrono::hours EMPTY_DAY{24};
// The longest message, in UTF-16 units: a glance on a phone, however long the failure's own
// text (which stays whole in the log line).
inline constexpr qsizetype ALERT_LIMIT = 300;
// Links up to this long are quoted whole; a longer one (a listing's filters) by its host.
inline constexpr qsizetype LINK_IN_FULL = 60;

enum class Found {
    Cards,     // at least one card
    Empty,     // no card, on the link itself
    Elsewhere, // no card, on another page than the link
    Login,     // a page that asks for a password, wherever it is
    Failed,    // the poll failed
};

// What one poll came to.
struct Poll {
    Found found = Found::Cards;
    // Elsewhere and Login: the page's address; Failed: the failure's text.
    QString detail = {};
    // Failed: the browser or its driver is gone and only Stop, then Start bring it back.
    bool browser_gone = false;
};

// What an alert asks of the dispatcher.
enum class Action {
    Wait,      // nothing: the checks go on
    LogIn,     // log in to the exchange again
    Restart,   // Stop, then Start
    CheckLink, // check the link and its filters
};

struct Limits {
    int outage_polls = OUTAGE_POLLS;
    int outage_window = OUTAGE_WINDOW;
    Clock::duration recovery_hold = RECOVERY_HOLD;
    Clock::duration remind_every = REMIND_EVERY;
    Clock::duration empty_day = EMPTY_DAY;
};

enum class Say { Nothing, Alert, Remind, Recovered };

struct Decision {
    Say say = Say::Nothing;
    QString text = {};            // the message for the chat, one line
    Action action = Action::Wait; // Alert: what it asks
};

// What the watch remembers between polls. An outage runs from the poll that opens it to the
// next poll that reads cards (for a flapping listing, the first one after the hold).
struct Watch {
    QList<bool> recent = {};                // since the last cards, at most a window: bad or not
    std::optional<Clock::time_point> since; // the last poll with cards, or the first poll
    bool in_outage = false;
    bool flapping = false; // opened within the hold after the chat heard "works again"
    std::optional<Clock::time_point> last_bad;
    QList<Action> asked = {}; // what this outage's alerts that got through asked for
    QString latest = {};      // the last of them
    std::optional<Clock::time_point> last_said; // when an alert or a reminder got through
    bool recovery_owed = false;                 // the chat heard of an outage, not of its end
    std::optional<Clock::time_point> recovered; // when "works again" last got through
};

// Takes one poll into the watch and says what the chat should hear of it. A message that
// does not get through is asked for again at the next poll that still calls for it.
Decision observe(Watch& watch, const Poll& poll, Clock::time_point now, const Limits& limits = {});

// The decision's message got through.
void delivered(Watch& watch, const Decision& decision, Clock::time_point now);

// The watch for a new worker: a Start is the user at the PC, so the counts and the hold start
// afresh, but a chat that was told of an outage still hears that polling works again.
Watch restarted(const Watch& watch);

} // namespace kargolan::polling::health
