/*
 * Turns the tallies of a finished soak into a printed report and one verdict. The posts are
 * settled first, poll by poll, then each fault is held against what the schedule says the chat
 * should hear of it. The slopes of memory, descriptors and threads follow, drawn through the
 * medians of whole passes. The tallies of these three parts meet in a single condition at the end,
 * so a new target needs both its printed line and a term there.
 */
#include "books.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace soak {

namespace {
constexpr int FEWEST_PASSES = 3; // after the first, for a slope worth judging
} // namespace

// Nothing returns early: a missed target still leaves the whole report on stdout, and the caller
// learns the outcome from the returned bool alone.
bool report(const Books& books, const LogFigures& log) {
    int loads_posts = 0, duplicates = 0, lost = 0, refused = 0, never_sent = 0;
    for (const auto& [serial, mode] : books.served) {
        // A serial with no entry counts as zero, and asking count() first matters because at()
        // throws on a missing key.
        const int posted = books.posts.count(serial) ? books.posts.at(serial) : 0;
        const int taken = books.taken.count(serial) ? books.taken.at(serial) : 0;
        loads_posts += posted;
        // Only posts beyond the first are duplicates: three posts for one serial add 2, while none
        // adds 0 rather than -1.
        duplicates += std::max(0, posted - 1);
        never_sent += posted == 0 ? 1 : 0;
        // A poll that sent nothing under Bot::Ok counts both here and in never_sent; under the
        // other modes an untaken post is the scheduled outcome and does not touch the verdict.
        if (mode == Bot::Ok)
            lost += taken == 0 ? 1 : 0;
        else
            refused += taken == 0 ? 1 : 0;
    }
    const int cards_polls = static_cast<int>(books.served.size());
    // The ratio alone can hide errors: one poll posted twice and another not at all still average
    // 1.000, which is why duplicates and never_sent are judged separately.
    const double per_poll = cards_polls ? double(loads_posts) / cards_polls : 0;

    std::printf("bench_soak: %d polls in %.0f s at interval 0 (%d asked), %d of them with cards\n",
                log.polls, log.seconds, log.wanted, cards_polls);
    std::printf("  posts per poll with cards: %.3f (target 1); polls with cards that sent "
                "nothing: %d\n",
                per_poll, never_sent);
    std::printf("  duplicates: %d (target 0); lost while the Bot API answered: %d (target 0); "
                "refused by the Bot API as scheduled: %d\n",
                duplicates, lost, refused);
    std::printf("  loads messages of no listing's cards (a login page's): %d (target 0)\n",
                books.stray_posts);
    std::printf("  health messages in the chat: alerts %d (of %d tried), \"works again\" %d (of %d "
                "tried), reminders %d\n",
                books.alerts, books.alerts_tried, books.recoveries, books.recoveries_tried,
                books.reminders);
    std::printf("  log lines with the token: %d (target 0)\n", log.token_lines);
    std::printf("  %-36s %5s %7s %-20s %5s %-7s %13s %9s\n", "fault", "polls", "alert",
                "alerts ask", "again", "target", "recovered in", "down for");
    int told_right = 0, judged_faults = 0;
    bool all_back = true;
    // An end that never came prints as a dash instead of a time.
    const auto seconds_text = [](Clock::time_point a, std::optional<Clock::time_point> b) {
        return b ? QStringLiteral("%1 s").arg(ms_between(a, *b) / 1000, 0, 'f', 1)
                 : QStringLiteral("—");
    };
    for (const Fault& f : books.faults) {
        const QString back =
            f.lifted && f.back
                ? QStringLiteral("%1 ms").arg(ms_between(*f.lifted, *f.back), 0, 'f', 0)
                : QStringLiteral("never");
        // Cut faults count here too, unlike in the tally of met targets, so one without a recovery
        // fails the run.
        all_back = all_back && f.back.has_value();
        // What the chat heard against what it is to hear: exactly, or for a flapping listing
        // at most (and at least one alert and one "works again").
        const Told& want = told_for(f.plan);
        QStringList asks;
        // A fault with no entry in the schedule's table, such as "Bot API answers 429", expects no
        // alerts and no recoveries, so any message about it is a miss.
        bool right = f.recoveries == want.recoveries && f.asks.size() == want.asks.size();
        for (std::size_t i = 0; i < f.asks.size(); ++i) {
            asks.append(QString::fromLatin1(f.asks[i]));
            // Order matters as well as content. The bound is tested before indexing because the
            // chat may have heard more alerts than expected, and strcmp compares the texts where
            // == would compare pointers.
            right = right && i < want.asks.size() && std::strcmp(f.asks[i], want.asks[i]) == 0;
        }
        // Replaces the exact result above. For the flapping listing, one alert and two recoveries
        // pass, but three alerts or no recovery miss. Comparing with front() alone relies on the
        // expected alerts all asking the same thing.
        if (want.at_most)
            right = !f.asks.empty() && f.asks.size() <= want.asks.size() && f.recoveries >= 1 &&
                    f.recoveries <= want.recoveries &&
                    std::all_of(f.asks.begin(), f.asks.end(), [&](const char* a) {
                        return std::strcmp(a, want.asks.front()) == 0;
                    });
        const QString target = f.cut   ? QStringLiteral("cut")
                               : right ? QStringLiteral("met")
                                       : QStringLiteral("MISSED");
        if (!f.cut) {
            ++judged_faults;
            told_right += right ? 1 : 0;
        }
        std::printf("  %-36s %5d %7s %-20s %5d %-7s %13s %9s\n", qPrintable(f.name), f.polls,
                    qPrintable(seconds_text(f.struck, f.alert)),
                    qPrintable(asks.isEmpty() ? QStringLiteral("—") : asks.join(u',')),
                    f.recoveries, qPrintable(target), qPrintable(back),
                    qPrintable(seconds_text(f.struck, f.back)));
    }
    std::printf(
        "  (alert: from the fault to the first alert the Bot API took; alerts ask: what "
        "each alert taken asks for - nothing but its text, a login, Stop and Start; again: "
        "\"works again\" taken; target: one alert for each thing to do and one \"works "
        "again\", a flapping listing %zu alerts and %d \"works again\" at most, \"cut\" "
        "for a fault the end of the run cut short; recovered in: from the fault's end - the "
        "listing or the Bot API back, the gate open again, Start pressed - to the next "
        "loads message the Bot API took; down for: from the fault to that message)\n",
        told_for(FLAPPING).asks.size(), told_for(FLAPPING).recoveries);
    std::printf("  faults whose health messages met their target: %d of %d\n", told_right,
                judged_faults);
    const Points rss_points = pass_medians(log.samples, &Sample::rss),
                 fd_points = pass_medians(log.samples, &Sample::fds),
                 thread_points = pass_medians(log.samples, &Sample::threads);
    const double rss = slope(rss_points), fds = slope(fd_points), threads = slope(thread_points);
    // The cast keeps the fraction: with 93 steps in a cycle, 250 steps after the warm-up make 2.7
    // passes, too few to judge, and 279 make 3.0. A warm_up of zero gives no passes at all.
    const double passes =
        log.warm_up ? double(books.steps - log.warm_up_steps) / cycle_length() : 0.0;
    const bool judged = passes >= FEWEST_PASSES;
    // The pane keeps every line by design: what it holds is counted apart from the program.
    const double lines = 100.0 * log.lines_after_warm_up / std::max(1, log.polls - log.warm_up);
    // Both figures are MB per 100 polls, so they can be subtracted: 600 lines over 200 polls are
    // 300 per 100, at 0.0005 MB each 0.15 MB, and a total slope of 0.20 leaves 0.05 for the
    // program.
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
                    "(1800 polls)\n",
                    passes, FEWEST_PASSES);

    // Slopes count only when enough passes were run. Memory is bounded from above only, so a
    // shrinking program passes, while descriptors and threads must stay flat in both directions.
    const bool met = duplicates == 0 && lost == 0 && never_sent == 0 &&
                     loads_posts == cards_polls && books.stray_posts == 0 && all_back &&
                     told_right == judged_faults && log.token_lines == 0 &&
                     (!judged || (rest < 0.1 && std::abs(fds) < 0.5 && std::abs(threads) < 0.5));
    std::printf("  targets %s\n", met ? "met" : "MISSED");
    return met;
}

} // namespace soak
