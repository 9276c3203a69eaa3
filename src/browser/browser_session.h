#pragma once

#include "browser/provisioner.h"
#include "browser/webdriver.h"
#include "platform/platform.h"

#include <QString>

#include <chrono>
#include <memory>
#include <vector>

namespace kargolan::browser {

// The absolute path of "chrome_profile" in the working directory, where Chrome keeps the
// exchange login from one run to the next.
extern QString PROFILE_DIR;

// Fixes PROFILE_DIR from the current working directory.
void fix_profile_dir();

// Force-kills every process whose name contains "chromedriver" in any case, the browsers
// those drivers started, and any browser still running on PROFILE_DIR (a Chrome left behind
// keeps the profile locked and the next session would fail), then waits a few seconds at most
// for them to be gone. Never throws, logs nothing.
void kill_old_sessions();

// The processes kill_old_sessions ends, drivers and browsers first, from a process table.
std::vector<std::int64_t> stale_session_pids(const std::vector<platform::Process>& table,
                                             const QString& profile_dir);

struct LaunchOptions {
    QString driver_path;                           // empty: ask the provisioner
    ProvisionOptions provision;                    // how the provisioner looks
    std::chrono::milliseconds ready_within{20000}; // for the driver service to come up
};

// Starts ChromeDriver on a free loopback port and opens a visible, maximised Chrome on
// PROFILE_DIR. Throws std::runtime_error with a Russian text; cleans nothing up on failure.
std::unique_ptr<WebDriver> create_driver(const LaunchOptions& options = {});

// Starts the ChromeDriver at path as a service with its output discarded and returns a client
// once its /status says ready; no session is opened yet.
std::unique_ptr<WebDriver> start_driver_service(const QString& path,
                                                std::chrono::milliseconds ready_within);

} // namespace kargolan::browser
