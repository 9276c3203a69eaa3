#include "browser/browser_session.h"

#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace kargolan::browser {

QString PROFILE_DIR;

void fix_profile_dir() {
    PROFILE_DIR = QDir::toNativeSeparators(
        QDir::current().absoluteFilePath(QStringLiteral("chrome_profile")));
}

namespace {

constexpr std::chrono::seconds KILL_WAIT{5};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A browser on our profile carries the switch we gave it, perhaps with the folder quoted;
// Windows paths ignore case, Cyrillic letters' too. A longer folder that merely begins with
// ours is another profile.
bool on_profile(const platform::Process& process, const QString& profile_dir) {
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity paths = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity paths = Qt::CaseSensitive;
#endif
    const QString line = QString::fromStdString(process.command_line);
    for (const QString& prefix :
         {QStringLiteral("--user-data-dir="), QStringLiteral("--user-data-dir=\"")}) {
        const QString wanted = prefix + profile_dir;
        for (qsizetype at = line.indexOf(wanted, 0, paths); at >= 0;
             at = line.indexOf(wanted, at + 1, paths)) {
            const qsizetype next = at + wanted.size();
            if (next == line.size() || line[next] == u' ' || line[next] == u'"')
                return true;
        }
    }
    return false;
}

quint16 free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error(
            QStringLiteral("Нет свободного порта для ChromeDriver").toStdString());
    return probe.serverPort();
}

// What the user can do about a refused session, where the profile folder is the cause.
QString profile_advice(const WebDriverError& error) {
    if (error.name != u"session not created")
        return {};
    const QFileInfo profile(PROFILE_DIR);
    if (profile.exists() && !profile.isDir())
        return QStringLiteral(". На месте папки chrome_profile лежит файл: удалите или "
                              "переименуйте его, и Chrome создаст папку заново");
    const QString text = QString::fromUtf8(error.what());
    if (text.contains(u"user-data-dir") || text.contains(u"profile directory"))
        return QStringLiteral(". Закройте Chrome, открытый с папкой chrome_profile, или "
                              "переименуйте эту папку, и Chrome создаст новую");
    return {};
}

} // namespace

std::vector<std::int64_t> stale_session_pids(const std::vector<platform::Process>& table,
                                             const QString& profile_dir) {
    std::multimap<std::int64_t, const platform::Process*> children;
    for (const platform::Process& process : table)
        children.emplace(process.parent, &process);

    std::vector<const platform::Process*> doomed;
    for (const platform::Process& process : table)
        if ((!process.name.empty() &&
             lower(process.name).find("chromedriver") != std::string::npos) ||
            (!profile_dir.isEmpty() && on_profile(process, profile_dir)))
            doomed.push_back(&process);
    // Their descendants, through parent ids. A recorded parent id may belong to a newer
    // process that reused it: a child is only one that started no earlier than its parent.
    std::vector<std::int64_t> out;
    std::set<std::int64_t> seen;
    const std::int64_t self = platform::current_pid();
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        const platform::Process* parent = doomed[i];
        if (parent->pid <= 0 || parent->pid == self || !seen.insert(parent->pid).second)
            continue;
        out.push_back(parent->pid);
        const auto [first, last] = children.equal_range(parent->pid);
        for (auto it = first; it != last; ++it)
            if (it->second->started >= parent->started)
                doomed.push_back(it->second);
    }
    return out;
}

void kill_old_sessions() {
    try {
        std::vector<std::int64_t> killed;
        for (std::int64_t pid : stale_session_pids(platform::list_processes(), PROFILE_DIR))
            if (platform::kill_process(pid))
                killed.push_back(pid);
        // Termination on Windows completes after the call returns; a browser not yet gone
        // still holds the profile, and the next launch would fail on it.
        const auto deadline = std::chrono::steady_clock::now() + KILL_WAIT;
        while (std::any_of(killed.begin(), killed.end(), platform::process_exists) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (...) {
        // Best effort: what is left is dealt with at the next Start.
    }
}

std::unique_ptr<WebDriver> start_driver_service(const QString& path,
                                                std::chrono::milliseconds ready_within) {
    // A port found free can be taken before ChromeDriver binds it; then it exits at once and
    // another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const quint16 port = free_port();
        QProcess process;
        process.setProgram(path);
        process.setArguments({QStringLiteral("--port=%1").arg(port)});
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
        process.setCreateProcessArgumentsModifier(
            [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
#endif
        qint64 pid = 0;
        // Detached: the driver belongs to no QProcess object, so a worker that ends without
        // quitting leaves it running rather than tearing it down mid-session.
        if (!process.startDetached(&pid))
            throw std::runtime_error(QStringLiteral("Не удалось запустить ChromeDriver (%1): %2")
                                         .arg(path, process.errorString())
                                         .toStdString());
        auto driver = std::make_unique<WebDriver>(port, pid);
        const auto deadline = std::chrono::steady_clock::now() + ready_within;
        bool alive = true;
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                if (driver->status().value(u"ready").toBool())
                    return driver;
            } catch (const std::exception&) {
                // not listening yet
            }
            if (!(alive = platform::process_exists(pid)))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (alive) {
            platform::kill_process(pid);
            throw std::runtime_error(
                QStringLiteral("ChromeDriver не ответил за %1 с")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(ready_within).count())
                    .toStdString());
        }
    }
    throw std::runtime_error(
        QStringLiteral("ChromeDriver завершился сразу после запуска (%1)").arg(path).toStdString());
}

std::unique_ptr<WebDriver> create_driver(const LaunchOptions& options) {
    if (PROFILE_DIR.isEmpty())
        fix_profile_dir();
    // The browser started is the one the driver was matched to, not whatever ChromeDriver's
    // own search would find first (a per-user and a machine-wide Chrome may differ).
    const ProvisionedDriver found = options.driver_path.isEmpty()
                                        ? provision_driver(options.provision)
                                        : ProvisionedDriver{options.driver_path, {}};
    std::unique_ptr<WebDriver> driver = start_driver_service(found.driver, options.ready_within);
    QStringList switches{QStringLiteral("--start-maximized"),
                         QStringLiteral("--user-data-dir=") + PROFILE_DIR};
    if (platform::running_as_root())
        switches.append(QStringLiteral("--no-sandbox"));
    try {
        driver->new_session(switches, found.chrome);
    } catch (const WebDriverError& error) {
        const QString advice = profile_advice(error);
        if (advice.isEmpty())
            throw;
        throw std::runtime_error(error.what() + advice.toStdString());
    }
    return driver;
}

} // namespace kargolan::browser
