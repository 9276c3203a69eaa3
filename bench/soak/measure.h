// What the soak measures of its own process, and the slopes it draws through it.
#pragma once

#include <QString>

#include <chrono>
#include <utility>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b);

// Resident memory in MB, open descriptors and threads of this process.
struct Sample {
    int pass = 0; // of the schedule
    double poll = 0, rss = 0, fds = 0, threads = 0;
};

Sample sample(int pass, int poll);

// One point a pass of the schedule: its median poll and median value. Medians leave out what
// only passes through (the threads and descriptors of one Stop and Start), while a leak still
// shows from one pass to the next. A last pass cut short by the end of the run is left out.
using Points = std::vector<std::pair<double, double>>;
Points pass_medians(const std::vector<Sample>& samples, double Sample::*field);

// Least-squares slope per 100 polls.
double slope(const Points& points);

// The points' values, for the report.
QString values(const Points& points, int decimals);

} // namespace soak
