/*
 * Reads the process's own memory, threads and descriptors from /proc, then reduces the samples to
 * one median point per pass, so that the line fitted through them shows growth rather than the
 * swings within a pass.
 */
#include "measure.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <iterator>
#include <map>

namespace soak {

namespace {

// Takes its own copy to sort; an even count gives the upper middle value, so 1 2 3 4 yields 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

Sample sample(int pass, int poll) {
    Sample s;
    s.pass = pass;
    s.poll = poll;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rss = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
            else if (line.startsWith("Threads:"))
                s.threads = line.mid(8).trimmed().toDouble();
        }
    // Sockets and pipes are links without a real target, which QDir lists only with System.
    s.fds = QDir(QStringLiteral("/proc/self/fd"))
                .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files | QDir::Dirs)
                .size();
    return s;
}

Points pass_medians(const std::vector<Sample>& samples, double Sample::*field) {
    std::map<int, std::pair<std::vector<double>, std::vector<double>>> passes;
    for (const Sample& s : samples) {
        passes[s.pass].first.push_back(s.poll);
        passes[s.pass].second.push_back(s.*field);
    }
    // A last pass with under half the samples of the one before is dropped: 40 after 100 goes, 50
    // stays.
    if (passes.size() >= 2 &&
        2 * passes.rbegin()->second.first.size() < std::next(passes.rbegin())->second.first.size())
        passes.erase(std::prev(passes.end()));
    Points points;
    for (const auto& [pass, values] : passes)
        points.emplace_back(median(values.first), median(values.second));
    return points;
}

double slope(const Points& points) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto& [x, y] : points) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double d = n * sxx - sx * sx;
    // Least squares, per 100 polls: (100, 50) and (300, 51) give 100 * 200 / 40000 = 0.5. Fewer
    // than two points, or equal x, give 0.
    return n < 2 || d == 0 ? 0 : 100 * (n * sxy - sx * sy) / d;
}

QString values(const Points& points, int decimals) {
    QStringList out;
    for (const auto& [x, y] : points)
        out.append(QString::number(y, 'f', decimals));
    return out.join(u' ');
}

} // namespace soak
