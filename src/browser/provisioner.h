#pragma once

#include <QString>

#include <chrono>
#include <functional>

namespace kargolan::browser {

// Where Chrome for Testing publishes its version lists and downloads.
inline constexpr char CFT_ENDPOINTS[] = "https://googlechromelabs.github.io/chrome-for-testing";

struct ProvisionOptions {
    QString endpoints = QString::fromLatin1(CFT_ENDPOINTS);
    QString cache_dir;       // empty: "kargolan/chromedriver" in the per-user cache
    QString chrome_path;     // empty: the installed Chrome
    QString program_dir;     // empty: the folder of the running program
    bool search_path = true; // also try a chromedriver on PATH
    QString platform;        // empty: this machine's (win64, linux64, ...)
    // Told one "🚀 …" line as a download starts and one once it is ready; empty: nobody.
    std::function<void(const QString&)> progress;
    // How long a fresh driver may be refused its first run and its move into the cache: an
    // antivirus holds a new .exe for a moment after it is written.
    std::chrono::milliseconds settle_within{8000};
};

struct ProvisionedDriver {
    QString driver; // the ChromeDriver executable
    QString chrome; // the browser whose version it was matched to, in native separators
};

// A ChromeDriver of the installed Chrome's major version: found beside the program, on PATH
// or in the cache, else downloaded into the cache. Throws std::runtime_error with a Russian
// text; a failed download adds nothing to the cache. Tidies the cache as it goes: downloads
// cut short at an earlier start are removed, and once a driver is found, only the newest two
// in the cache and the one returned are kept.
ProvisionedDriver provision_driver(const ProvisionOptions& options = {});

// The version a ChromeDriver executable reports for --version; empty if it is none.
QString driver_version(const QString& path);

struct FirstRun {
    bool started = false;
    QString version; // as reported for --version, once started
    QString refusal; // why the system would not start it, in Russian, its own text in brackets
};

// Runs a freshly written ChromeDriver for --version, again and again while the system refuses
// to start it, for up to `within`.
FirstRun run_fresh_driver(const QString& path, std::chrono::milliseconds within);

} // namespace kargolan::browser
