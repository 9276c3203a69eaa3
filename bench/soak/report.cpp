/*
 * Turns the counters gathered during a run into printed figures and a single verdict. It first
 * settles what became of each served serial, then walks the faults for alert and recovery times,
 * and last draws slopes through the samples with pass_medians() and slope(). The tallies made on
 * the way, such as duplicates, all_back and asked_right, are what the final condition tests, so a
 * new target needs both its printed line and a term there.
 */
#include "books.h"

#include "polling/health.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace soak {

namespace {
namespace polling = kargolan::polling;
constexpr int FEWEST_PASSES = 3; // after the first, for a slope worth judging
} // namespace

bool report(const Books& books, const LogFigures& log) {
    int loads_posts = 0, duplicates = 0, lost = 0, refused = 0, never_sent = 0;
    // Walks the served serials, not the posts, so that a poll with cards but no message still
    // counts. A serial posted three times adds 3 to loads_posts and 2 to duplicates. One that was
    // never taken is lost if it was served under Bot::Ok, and refused under any other mode.
    for (const auto& [serial, mode] : books.served) {
        const int posted = books.posts.count(serial) ? books.posts.at(serial) : 0;
        const int taken = books.taken.count(serial) ? books.taken.at(serial) : 0;
        loads_posts += posted;
        duplicates += std::max(0, posted - 1);
        never_sent += posted == 0 ? 1 : 0;
        if (mode == Bot::Ok)
            lost += taken == 0 ? 1 : 0;
        else
            refused += taken == 0 ? 1 : 0;
    }
    const int cards_polls = static_cast<int>(books.served.size());
    const double per_poll = cards_polls ? double(loads_posts) / cards_polls : 0;

    std::printf("bench_soak: %d polls in %.0f s at interval 0 (%d asked), %d of them with cards\n",
                log.polls, log.seconds, log.wanted, cards_polls);
    std::printf("  posts per poll with cards: %.3f (target 1); polls with cards that sent "
                "nothing: %d\n",
                per_poll, never_sent);
    std::printf("  duplicates: %d (target 0); lost while the Bot API answered: %d (target 0); "
                "refused by the Bot API as scheduled: %d\n",
                duplicates, lost, refused);
    std::printf("  outages in the log (%d bad polls in a row): %d; alerts in the chat: %d (of %d "
                "tried), \"works again\": %d (of %d tried), reminders: %d (targets: one alert and "
                "one \"works again\" per outage)\n",
                polling::health::OUTAGE_POLLS, log.outages, books.alerts, books.alerts_tried,
                books.recoveries, books.recoveries_tried, books.reminders);
    std::printf("  log lines with the token: %d (target 0)\n", log.token_lines);
    std::printf("  %-30s %5s %7s %9s %13s %9s\n", "fault", "polls", "alert", "it asks",
                "recovered in", "down for");
    int asked_right = 0, asked = 0;
    bool all_back = true;
    // A dash stands for an end that never came; the start must be a real time point.
    const auto seconds_text = [](Clock::time_point a, std::optional<Clock::time_point> b) {
        return b ? QStringLiteral("%1 s").arg(ms_between(a, *b) / 1000, 0, 'f', 1)
                 : QStringLiteral("—");
    };
    for (const Fault& f : books.faults) {
        // The time needs both ends, so a fault without a lift or without a later message reads
        // "never".
        const QString back =
            f.lifted && f.back
                ? QStringLiteral("%1 ms").arg(ms_between(*f.lifted, *f.back), 0, 'f', 0)
                : QStringLiteral("never");
        // A single fault with no loads message taken after it is enough to miss the targets.
        all_back = all_back && f.back.has_value();
        // A killed browser asks for Stop and Start, a lost login for a login, the rest wait.
        if (f.alert) {
            // Only faults that raised an alert are judged on what it asks, so one that ended
            // before any alert does not lower the score.
            ++asked;
            // The prefixes fit the schedule's names "browser killed" and "login lost"; renaming
            // those there changes the answer expected here.
            const char* right = f.name.startsWith(u"browser") ? "restart"
                                : f.name.startsWith(u"login") ? "login"
                                                              : "its text";
            asked_right += std::strcmp(f.asks, right) == 0 ? 1 : 0;
        }
        std::printf("  %-30s %5d %7s %9s %13s %9s\n", qPrintable(f.name), f.polls,
                    qPrintable(seconds_text(f.struck, f.alert)), f.asks, qPrintable(back),
                    qPrintable(seconds_text(f.struck, f.back)));
    }
    std::printf("  (alert: from the fault to the alert the Bot API took; recovered in: from the "
                "fault's end - the listing or the Bot API back, the gate open again, Start pressed "
                "- to the next loads message the Bot API took; down for: from the fault to that "
                "message)\n");
    std::printf("  alerts that ask for the right thing: %d of %d\n", asked_right, asked);
    // All three calls get the same samples, and whether the last pass is dropped depends only on
    // sample counts, so the three lines cover the same passes.
    const Points rss_points = pass_medians(log.samples, &Sample::rss),
                 fd_points = pass_medians(log.samples, &Sample::fds),
                 thread_points = pass_medians(log.samples, &Sample::threads);
    const double rss = slope(rss_points), fds = slope(fd_points), threads = slope(thread_points);
    // Requests made after the first pass, in units of the schedule's length: with 156 of them and
    // a cycle of 52 this is 3.0, just enough to be judged. A run that never finished its warm-up
    // gets 0.
    const double passes =
        log.warm_up ? double(books.requests - log.warm_up_requests) / cycle_length() : 0.0;
    const bool judged = passes >= FEWEST_PASSES;
    // The pane keeps every line by design: what it holds is counted apart from the program.
    const double lines = 100.0 * log.lines_after_warm_up / std::max(1, log.polls - log.warm_up);
    // Both terms are MB per 100 polls. With 600 lines over 150 polls, lines is 400; at 0.0005 MB a
    // line the pane accounts for 0.2 MB, and an RSS slope of 0.25 leaves 0.05 for the rest.
    const double pane = lines * log.mb_a_line, rest = rss - pane;
    if (judged) {
        std::printf("  per 100 polls after poll %d (%.1f passes of the schedule, %zu samples): "
                    "open descriptors %+.2f, threads %+.2f (targets flat: under 0.5); RSS %+.3f MB "
                    "in all, of which the log pane's lines %+.3f MB (%.0f lines at %.0f bytes, "
                    "weighed by adding %d more at the end), the program besides %+.3f MB (target "
                    "< 0.1)\n",
                    log.warm_up, passes, log.samples.size(), fds, threads, rss, pane, lines,
                    log.mb_a_line * 1024 * 1024, log.weighed_lines, rest);
        std::printf("  medians by pass: RSS %s MB; descriptors %s; threads %s\n",
                    qPrintable(values(rss_points, 2)), qPrintable(values(fd_points, 0)),
                    qPrintable(values(thread_points, 0)));
    } else
        std::printf("  slopes not judged: %.1f passes of the schedule after the first, %d needed "
                    "(300 polls)\n",
                    passes, FEWEST_PASSES);

    // A run too short to be judged can still meet the targets, since its slopes are then ignored.
    // Memory is limited only upwards, while descriptors and threads must not drift either way.
    // Refused posts and reminders are printed but do not count here.
    const bool met = duplicates == 0 && lost == 0 && never_sent == 0 &&
                     loads_posts == cards_polls && books.alerts == log.outages &&
                     books.recoveries == log.outages && all_back && asked_right == asked &&
                     log.token_lines == 0 &&
                     (!judged || (rest < 0.1 && std::abs(fds) < 0.5 && std::abs(threads) < 0.5));
    std::printf("  targets %s\n", met ? "met" : "MISSED");
    return met;
}

} // namespace soak
