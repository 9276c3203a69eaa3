// Process table from /proc; Chrome from PATH. The rest is in platform_posix.cpp.

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace kargolan::platform {

namespace fs = std::filesystem;

namespace {

// Plain read(2): a process reaped between open and read fails the read with ESRCH, which
// must cost the caller that one entry, not throw as a C++ stream would.
std::optional<std::string> read_file(const fs::path& path) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buffer[4096];
    ssize_t got;
    do {
        got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            out.append(buffer, static_cast<std::size_t>(got));
    } while (got > 0 || (got < 0 && errno == EINTR));
    ::close(fd);
    if (got < 0)
        return std::nullopt;
    return out;
}

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime(22nd field) ..."; comm may hold
// spaces and parentheses, so the fields are counted from the last ')'.
struct Stat {
    char state = 0;
    std::int64_t parent = 0;
    std::uint64_t started = 0;
};

std::optional<Stat> read_stat(std::int64_t pid) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    Stat stat;
    rest >> stat.state >> stat.parent;
    std::string skip;
    for (int field = 5; field < 22 && rest; ++field)
        rest >> skip;
    rest >> stat.started;
    if (!rest)
        return std::nullopt;
    return stat;
}

// The executable's file name: the link /proc/<pid>/exe where it may be read, else the first
// word of the command line, else comm (which the kernel cuts to 15 bytes).
std::string process_name(const fs::path& dir, const std::string& command_line) {
    std::error_code error;
    std::string exe = fs::read_symlink(dir / "exe", error).filename().string();
    if (!error && !exe.empty()) {
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.ends_with(deleted))
            exe.resize(exe.size() - deleted.size());
        return exe;
    }
    const std::string first = command_line.substr(0, command_line.find('\0'));
    if (!first.empty())
        return fs::path(first).filename().string();
    std::string comm = read_file(dir / "comm").value_or("");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (dir.empty())
            continue;
        const fs::path candidate = fs::path(dir) / name;
        std::error_code error;
        if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

} // namespace

std::vector<Process> list_processes() {
    std::vector<Process> out;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        Process process;
        process.pid = std::stoll(entry);
        const auto stat = read_stat(process.pid);
        if (!stat)
            continue; // gone meanwhile
        process.parent = stat->parent;
        process.started = stat->started;
        auto cmdline = read_file(it->path() / "cmdline");
        if (!cmdline)
            continue; // gone meanwhile, or hidden from us
        std::string raw = std::move(*cmdline);
        process.name = process_name(it->path(), raw);
        while (!raw.empty() && raw.back() == '\0')
            raw.pop_back();
        for (char& c : raw)
            if (c == '\0')
                c = ' ';
        process.command_line = std::move(raw);
        out.push_back(std::move(process));
    }
    return out;
}

bool process_exists(std::int64_t pid) {
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return false;
    const auto stat = read_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// The monotonic clock stops while the system is suspended; the boot-time clock does not.
std::chrono::milliseconds since_boot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

std::optional<ChromeInstall> find_chrome() {
    for (const char* name :
         {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        const std::string path = find_on_path(name);
        if (!path.empty())
            return ChromeInstall{path, chrome_version(path)};
    }
    return std::nullopt;
}

std::string driver_platform() {
    return "linux64";
}

} // namespace kargolan::platform
