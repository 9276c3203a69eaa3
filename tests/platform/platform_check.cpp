// The process table without Qt, so that the same check runs as a Windows program under wine:
// copies of this program under driver-like names, a Cyrillic argument, kill by pid.
// Run with no arguments; exits non-zero and says why on the first failure.

#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace kargolan::platform;

namespace {

// A failed check is counted and the run goes on, so one run can report several; main turns the
// total into the exit code.
int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
    failures += ok ? 0 : 1;
}

const char* ARGUMENT = "--user-data-dir=Рабочий стол/chrome_profile";

// Goes through char8_t because a path made from plain char is read in the ANSI code page on
// Windows, which would garble the Cyrillic.
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path self() {
#ifdef _WIN32
    wchar_t buffer[32768];
    return fs::path(std::wstring(buffer, GetModuleFileNameW(nullptr, buffer, 32768)));
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

// Starts the program with --sleep as its first argument, the word main looks for, and returns the
// new pid, or 0 when the start failed.
std::int64_t spawn(const fs::path& program) {
#ifdef _WIN32
    // The quotes keep a path with blanks in one piece. The line is a named string because
    // CreateProcessW needs a buffer it may write to.
    std::wstring line = L"\"" + program.wstring() + L"\" --sleep " + utf8_path(ARGUMENT).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return 0;
    // Closing the handles does not end the process; the checks work by pid alone.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
#else
    pid_t pid = 0;
    std::string path = program.string();
    char* argv[] = {path.data(), const_cast<char*>("--sleep"), const_cast<char*>(ARGUMENT),
                    nullptr};
    return posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) == 0 ? pid : 0;
#endif
}

void reap([[maybe_unused]] std::int64_t pid) {
#ifndef _WIN32
    // On Linux a killed child stays in the process table as a zombie until its parent waits for
    // it. WNOHANG returns at once if the child still runs, so this can be called in a loop.
    waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
#endif
}

// Looks about every 20 ms, so 5000 allows some 250 tries. Reaping comes before the look, or a dead
// child could still be found as a zombie.
bool gone_within(std::int64_t pid, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        reap(pid);
        if (!process_exists(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // This branch is the life of a started copy: it runs no checks and ends by itself after a
    // minute, even if the parent stopped before killing it.
    if (argc > 1 && std::strcmp(argv[1], "--sleep") == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    // The pid in the folder name keeps runs at the same time apart.
    const fs::path dir =
        fs::temp_directory_path() / utf8_path("kargolan-проверка-" + std::to_string(current_pid()));
    fs::create_directories(dir);
#ifdef _WIN32
    const char* names[] = {"CHROMEDRIVER.EXE", "my-ChromeDriver-x.exe", "bystander.exe"};
#else
    const char* names[] = {"CHROMEDRIVER.EXE", "my-ChromeDriver-x", "bystander"};
#endif
    // The order matters below: copies 0 and 1 are killed, copy 2 is the bystander that has to
    // survive.
    std::int64_t pids[3] = {};
    for (int i = 0; i < 3; ++i) {
        fs::copy_file(self(), dir / names[i], fs::copy_options::overwrite_existing);
        pids[i] = spawn(dir / names[i]);
        check(pids[i] > 0, "a copy of this program starts");
    }
    // A busy machine may take a while to get the copies through exec; until then the table
    // shows them without their own name and command line.
    std::vector<Process> table;
    // Waits at most about 10 seconds (100 times 100 ms) for three copies with a command line. When
    // time runs out the last table is kept, and the checks below report what it lacks.
    for (int tries = 0; tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        table = list_processes();
        int ready = 0;
        for (const Process& process : table)
            for (std::int64_t pid : pids)
                ready += process.pid == pid && !process.command_line.empty() ? 1 : 0;
        if (ready == 3)
            break;
    }
    check(table.size() > 3, "the table lists processes");
    for (int i = 0; i < 3; ++i) {
        // Points into table, which must not be changed or refilled while this is in use.
        const Process* found = nullptr;
        for (const Process& process : table)
            if (process.pid == pids[i])
                found = &process;
        check(found != nullptr, "a started copy is in the table");
        if (!found)
            continue;
        check(found->name == names[i],
              ("its name is " + std::string(names[i]) + ", got " + found->name).c_str());
        check(found->parent == current_pid(), "its parent is this program");
        check(found->started > 0, "its start time is known");
        // Searched for as a part, since the command line also holds the program's path and
        // --sleep.
        check(found->command_line.find(ARGUMENT) != std::string::npos,
              ("its command line keeps the Cyrillic argument: " + found->command_line).c_str());
    }
    check(process_exists(pids[0]), "a running copy exists");
    check(kill_process(pids[0]) && kill_process(pids[1]), "kill_process ends the copies");
    check(gone_within(pids[0], 5000) && gone_within(pids[1], 5000), "killed copies are gone");
    // Has to follow gone_within: on Linux a signal to a zombie not yet reaped still succeeds.
    check(!kill_process(pids[0]), "killing a gone process reports failure");
    check(process_exists(pids[2]), "the bystander still runs");
    kill_process(pids[2]);
    // Waits for the end before the folder is deleted, because Windows does not delete the file of
    // a running program.
    gone_within(pids[2], 5000);
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    // The clock of day spans: milliseconds, from the system's start (Linux's /proc/uptime
    // counts from there too, suspend included), not the wall clock that can be set back.
    const auto boot_before = since_boot();
    const auto steady_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto on_boot_clock = since_boot() - boot_before;
    const auto on_steady_clock = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - steady_before);
    // The two comparisons bound the difference on both sides: 300 ms against 302 ms passes, a gap
    // of 100 ms either way fails.
    check(on_boot_clock - on_steady_clock < std::chrono::milliseconds(100) &&
              on_steady_clock - on_boot_clock < std::chrono::milliseconds(100),
          ("since_boot keeps pace with the steady clock: " + std::to_string(on_boot_clock.count()) +
           " ms against " + std::to_string(on_steady_clock.count()) + " ms")
              .c_str());
#ifdef __linux__
    double uptime = 0;
    if (FILE* file = std::fopen("/proc/uptime", "r")) {
        if (std::fscanf(file, "%lf", &uptime) != 1)
            uptime = 0;
        std::fclose(file);
    }
    // Milliseconds become seconds here: an uptime of 5000.12 against 5000150 ms gives -0.03, well
    // inside the two seconds allowed.
    const double apart = uptime - static_cast<double>(since_boot().count()) / 1000;
    check(apart > -2 && apart < 2,
          ("since_boot counts from the system's start: " + std::to_string(apart) + " s from uptime")
              .c_str());
#endif
    // Printed for the reader of the log; no check depends on these values.
    std::printf("driver platform %s, cache %s, root %d\n", driver_platform().c_str(),
                utf8(user_cache_dir()).c_str(), running_as_root());
    return failures == 0 ? 0 : 1;
}
