// What Linux and macOS do alike: signals, the effective user and its session, asking Chrome
// for its version and the XDG cache folder.

#include "platform/platform.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

namespace kargolan::platform {

namespace fs = std::filesystem;

namespace {

// Makes text one literal shell word. A single quote inside closes the quoting, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Atomic, because holders may be made and destroyed on different threads.
std::atomic<int> holders = 0;

int termination_pipe[2] = {-1, -1};

// Only what is safe in a signal handler: one byte into a pipe that never blocks.
void on_termination(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(termination_pipe[1], &byte, 1);
    errno = saved;
}

int open_termination_pipe() {
    if (::pipe(termination_pipe) != 0)
        return -1;
    for (int fd : termination_pipe)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC); // the browser and its driver do not inherit it
    ::fcntl(termination_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_termination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 ? termination_pipe[0] : -1;
}

} // namespace

bool is_session_end(const void*) {
    return false;
}

int termination_fd() {
    static const int fd = open_termination_pipe();
    return fd;
}

AwakeHolder::AwakeHolder() {
    ++holders;
}

AwakeHolder::~AwakeHolder() {
    --holders;
}

int awake_holders() {
    return holders;
}

void end_now(int code) {
    std::_Exit(code);
}

bool kill_process(std::int64_t pid) {
    // kill takes 0 and negative numbers as process groups, so they must not reach it.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

std::int64_t current_pid() {
    return ::getpid();
}

bool running_as_root() {
    return ::geteuid() == 0;
}

std::string session_name() {
    std::string name = std::to_string(::getuid());
    // The display a program's windows go to tells one graphical session from another.
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* display = std::getenv(variable); display && *display) {
            name += '-';
            for (const char* c = display; *c; ++c)
                name += std::isalnum(static_cast<unsigned char>(*c)) || *c == '.' || *c == '-'
                            ? *c
                            : '_';
            break;
        }
    return name;
}

void allow_foreground(std::int64_t) {}

std::string chrome_version(const fs::path& chrome) {
    // "Google Chrome 131.0.6778.85" or "Chromium 156.0.8078.149 built on Debian ..."
    const std::string command = shell_quote(chrome.string()) + " --version 2>/dev/null";
    // popen hands the command to a shell, which is why the path is quoted above.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    std::smatch match;
    static const std::regex version(R"((\d+\.\d+\.\d+\.\d+))");
    // The first four-part number counts. A browser that did not start printed none, which gives an
    // empty string.
    return std::regex_search(output, match, version) ? match[1].str() : std::string();
}

fs::path user_cache_dir() {
    // The XDG rules allow only absolute paths here, so a relative one is ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset and gives /tmp/.cache.
    return fs::path(home && *home ? home : "/tmp") / ".cache";
}

} // namespace kargolan::platform
