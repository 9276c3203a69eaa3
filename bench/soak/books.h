// What the soak's fakes and its UI thread keep of a run, and the report drawn from it.
#pragma once

#include "measure.h"
#include "schedule.h"

#include <QString>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace soak {

struct Fault {
    const char* plan = nullptr; // its name in the schedule
    QString name;               // as the report shows it
    int polls = 0;              // polls it struck
    Clock::time_point struck = {};
    std::optional<Clock::time_point> lifted = std::nullopt;
    std::optional<Clock::time_point> alert = std::nullopt; // the first alert that reached the chat
    std::optional<Clock::time_point> back = std::nullopt;  // the first loads message taken after it
    std::vector<const char*> asks = {}; // what each alert that reached the chat asks of the user
    int recoveries = 0;                 // "works again" that reached the chat
    bool lifted_here = false;           // lifted by the bench's own hand (the gate, Stop and Start)
    bool restart = false;               // lifted by Stop and Start
    bool cut = false;                   // the end of the run came before its end
};

// Everything the fakes' threads and the UI thread share, under one lock.
struct Books {
    std::mutex lock;
    int requests = 0;          // listing requests, each a serial
    int steps = 0;             // of the schedule, served
    bool winding_down = false; // faults are over, the run is to end
    int good_since_wind_down = 0;
    Bot bot = Bot::Ok;
    std::map<int, Bot> served; // a serial served with cards, and the Bot API's mode for it
    std::map<int, int> posts;  // loads messages per serial
    std::map<int, int> taken;  // of those, taken by the Bot API
    int stray_posts = 0;       // loads messages of no listing's cards (a login page's)
    int alerts_tried = 0, alerts = 0, reminders = 0, recoveries_tried = 0, recoveries = 0;
    std::vector<Fault> faults;
    const char* open_fault = nullptr;
    std::optional<Clock::time_point> recovered;      // the last "works again" taken
    std::optional<Clock::time_point> settling_since; // the Settle step under way

    void lift(Clock::time_point now) {
        if (!faults.empty() && !faults.back().lifted && !faults.back().lifted_here)
            faults.back().lifted = now;
        if (!faults.empty() && winding_down && !faults.back().back)
            faults.back().cut = true;
    }
    // The Settle step is over: the chat heard that the last fault is over, and the hold has
    // passed since (or it is clear that the chat will not hear it).
    bool settled(Clock::time_point now) const {
        const bool heard = recovered && !faults.empty() && faults.back().lifted &&
                           *recovered > *faults.back().lifted;
        return (heard && now - *recovered > HOLD + std::chrono::seconds(1)) ||
               (settling_since && now - *settling_since > 4 * HOLD);
    }
    // The fault the bench lifts by its own hand, while it lasts.
    Fault* held() {
        return !faults.empty() && faults.back().lifted_here && !faults.back().lifted
                   ? &faults.back()
                   : nullptr;
    }
};

// What the UI thread read off the log pane.
struct LogFigures {
    int wanted = 0, polls = 0;
    double seconds = 0;
    int token_lines = 0;
    std::vector<Sample> samples; // one a poll after the warm-up
    int warm_up = 0;             // the polls of the first pass
    int warm_up_steps = 0;
    int lines_after_warm_up = 0;
    double mb_a_line = 0;  // what one more line of the log pane weighs
    int weighed_lines = 0; // the lines added to weigh it
};

// Prints the run's figures; true when every target is met. `books` is locked by the caller.
bool report(const Books& books, const LogFigures& log);

} // namespace soak
