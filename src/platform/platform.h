#pragma once

// The few things Kargolan needs from the operating system, in plain C++ so that every
// platform's file builds without Qt (the Windows one with MinGW-w64 as well as MSVC).
// Texts are UTF-8; paths are std::filesystem::path, which is UTF-16 on Windows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kargolan::platform {

struct Process {
    std::int64_t pid = 0;
    std::int64_t parent = 0;   // 0 when unknown
    std::uint64_t started = 0; // creation time in a platform unit, only compared; 0 if unknown
    std::string name;          // executable file name; empty when it cannot be read
    std::string command_line;  // empty when it cannot be read
};

// A snapshot of the process table; processes that vanish while it is read are left out.
std::vector<Process> list_processes();
// Forced termination; false when the process is gone or may not be killed.
bool kill_process(std::int64_t pid);
// True while the process runs (a process that has exited but not been reaped does not count).
bool process_exists(std::int64_t pid);
std::int64_t current_pid();
// Ends this program at once with code: no destructors, handlers or library teardown run.
[[noreturn]] void end_now(int code);
// Time since the system started, the time it spent suspended included, so that a day on it
// is a day by the wall clock also on a laptop closed overnight. Never goes back.
std::chrono::milliseconds since_boot();
// The end of the user's session while the program runs: shutdown, restart or logoff.
// Windows: true for the message that the session ends now (WM_ENDSESSION once every program
// has agreed to it), after which Windows may end the program at any time; native_message is a
// MSG. Elsewhere always false.
bool is_session_end(const void* native_message);
// POSIX: a descriptor that becomes readable once SIGTERM has come, as it does to every
// program of a session that ends; from the first call on, SIGTERM no longer ends the program
// by itself. -1 on Windows, or when it cannot be had.
int termination_fd();
// Chrome refuses to run as root without --no-sandbox; always false on Windows.
bool running_as_root();

// This user's desktop session as a name, the same for every program the user starts in it and
// another for another user or session: on Windows the user's SID and the session's number,
// elsewhere the user's id and the display. Letters, digits, '-', '_' and '.' only.
std::string session_name();
// Lets process pid bring its window to the foreground, which Windows grants only to the
// process the user is working with and to whom that one names. Nothing elsewhere.
void allow_foreground(std::int64_t pid);

struct ChromeInstall {
    std::filesystem::path path;
    std::string version; // "131.0.6778.85"; empty when it cannot be found out
};

// The installed Chrome (or Chromium on Linux), searched where each platform installs it.
std::optional<ChromeInstall> find_chrome();
// The version of the browser at path, asked of the browser itself where the platform allows.
std::string chrome_version(const std::filesystem::path& chrome);

// Keeps the system from sleeping while it lives; the display may still turn off. On Windows
// the request belongs to the thread that makes it, so a holder must end on the thread that
// made it. Linux and macOS keep no such request: there it only counts.
class AwakeHolder {
public:
    AwakeHolder();
    ~AwakeHolder();
    AwakeHolder(const AwakeHolder&) = delete;
    AwakeHolder& operator=(const AwakeHolder&) = delete;
};
// How many holders live now: lets a test see the request made and released.
int awake_holders();

// The Chrome for Testing name of this platform: win64, win32, linux64, mac-x64, mac-arm64.
std::string driver_platform();
// The per-user cache root: %LOCALAPPDATA% on Windows, the XDG cache folder elsewhere.
std::filesystem::path user_cache_dir();

} // namespace kargolan::platform
