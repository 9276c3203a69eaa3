// Process table from libproc and the kernel's argument area; Chrome from its app bundle.
// The rest is in platform_posix.cpp.
// Not built or run on this project's machines so far (there is no macOS toolchain here).

#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#include <time.h>
#include <unistd.h>

namespace kargolan::platform {

namespace fs = std::filesystem;

namespace {

// proc_pidinfo returns the number of bytes it filled in, so anything but the full struct means the
// process is gone or may not be queried.
std::optional<proc_bsdinfo> bsd_info(pid_t pid) {
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
        return std::nullopt;
    return info;
}

// KERN_PROCARGS2: argc, the executable path, padding NULs, then argc NUL-ended arguments.
std::string command_line_of(pid_t pid) {
    int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    size_t size = 0;
    // The first call only asks for the size. An area no larger than argc itself holds no
    // arguments.
    if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size <= sizeof(int))
        return {};
    std::string buffer(size, '\0');
    if (sysctl(mib, 3, buffer.data(), &size, nullptr, 0) != 0 || size <= sizeof(int))
        return {};
    int argc = 0;
    std::memcpy(&argc, buffer.data(), sizeof argc);
    // The search starts behind argc because the bytes of that number contain zeros themselves. It
    // finds the end of the executable path, and the next line skips the padding to the first
    // argument. If either is missing, at becomes npos and the loop does not run.
    size_t at = buffer.find('\0', sizeof argc);
    at = buffer.find_first_not_of('\0', at);
    std::string out;
    // argc must bound the loop, because the environment strings follow the arguments in the same
    // area. size is what the second call really wrote, which may be less than the buffer holds.
    for (int i = 0; i < argc && at != std::string::npos && at < size; ++i) {
        const size_t end = buffer.find('\0', at);
        if (!out.empty())
            out += ' ';
        out += buffer.substr(at, end - at);
        at = end == std::string::npos ? end : end + 1;
    }
    return out;
}

} // namespace

std::vector<Process> list_processes() {
    std::vector<Process> out;
    const int count = proc_listallpids(nullptr, 0);
    if (count <= 0)
        return out;
    // Twice the reported count leaves room for processes that start between the two calls.
    std::vector<pid_t> pids(static_cast<size_t>(count) * 2);
    const int filled = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    for (int i = 0; i < filled; ++i) {
        const auto info = bsd_info(pids[i]);
        if (!info)
            continue; // gone meanwhile
        Process process;
        process.pid = pids[i];
        process.parent = info->pbi_ppid;
        // Microseconds in one number: 5 s and 250 µs become 5000250.
        process.started =
            static_cast<std::uint64_t>(info->pbi_start_tvsec) * 1000000u + info->pbi_start_tvusec;
        char path[PROC_PIDPATHINFO_MAXSIZE];
        // The executable's path gives the full file name. The names in info are the fallback for
        // processes whose path cannot be read, the longer pbi_name first.
        if (proc_pidpath(pids[i], path, sizeof path) > 0)
            process.name = fs::path(path).filename().string();
        else
            process.name = info->pbi_name[0] ? info->pbi_name : info->pbi_comm;
        process.command_line = command_line_of(pids[i]);
        out.push_back(std::move(process));
    }
    return out;
}

bool process_exists(std::int64_t pid) {
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but belongs to someone else; zero and negative numbers would address process groups.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM))
        return false;
    const auto info = bsd_info(static_cast<pid_t>(pid));
    // Where no details can be read, the answer from kill stands. A zombie has exited and only
    // waits to be reaped.
    return !info || info->pbi_status != SZOMB;
}

// On macOS the monotonic clock goes on while the system sleeps (CLOCK_UPTIME_RAW is the one
// that stops).
std::chrono::milliseconds since_boot() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
}

std::optional<ChromeInstall> find_chrome() {
    const char* home = std::getenv("HOME");
    const fs::path bundle = "Google Chrome.app/Contents/MacOS/Google Chrome";
    // The shared folder comes before the user's own. Without HOME the second root is /Applications
    // again.
    for (const fs::path& root :
         {fs::path("/Applications"), fs::path(home ? home : "/") / "Applications"}) {
        std::error_code error;
        if (fs::is_regular_file(root / bundle, error))
            return ChromeInstall{root / bundle, chrome_version(root / bundle)};
    }
    return std::nullopt;
}

// Chosen when the program is built, so an x64 build running on an ARM Mac still answers mac-x64.
std::string driver_platform() {
#if defined(__aarch64__) || defined(__arm64__)
    return "mac-arm64";
#else
    return "mac-x64";
#endif
}

} // namespace kargolan::platform
