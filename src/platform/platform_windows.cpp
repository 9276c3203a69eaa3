// Process table from Toolhelp snapshots, command lines from the process's own parameters,
// Chrome from its install folders and the registry, the session from the process's token. Wide
// APIs only: user and folder names in Cyrillic are common, and the ANSI code page cannot hold
// them.

#include "platform/platform.h"

#include <windows.h>
#include <winternl.h>

#include <sddl.h>

#include <tlhelp32.h>

#include <atomic>
#include <cwchar>
#include <memory>
#include <regex>

namespace kargolan::platform {

namespace fs = std::filesystem;

namespace {

// Windows calls report failure either as null or as INVALID_HANDLE_VALUE, and neither may be
// closed. A Handle holding INVALID_HANDLE_VALUE still tests as true, so callers of such functions
// must compare it themselves.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string utf8(const wchar_t* text, size_t size) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text returns early. The first
    // call below measures and the second converts; as the length is explicit, no terminating NUL
    // is counted or written.
    if (size == 0)
        return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), length, nullptr,
                        nullptr);
    return out;
}

std::string utf8(const std::wstring& text) {
    return utf8(text.data(), text.size());
}

// ProcessCommandLineInformation (Windows 8.1 and later) hands the command line over whole.
constexpr PROCESSINFOCLASS command_line_class = static_cast<PROCESSINFOCLASS>(60);

// process is open for limited query only, which is all that Windows 8.1 and later need; the
// older way reads the process's memory and opens it again for that.
std::string command_line_of(HANDLE process, DWORD pid) {
    ULONG size = 0;
    // This call is expected to fail and only report the size needed. If that size cannot hold a
    // UNICODE_STRING or reaches 1 MiB, the older way below is tried.
    NtQueryInformationProcess(process, command_line_class, nullptr, 0, &size);
    if (size >= sizeof(UNICODE_STRING) && size < (1u << 20)) {
        auto buffer = std::make_unique<unsigned char[]>(size);
        if (NT_SUCCESS(NtQueryInformationProcess(process, command_line_class, buffer.get(), size,
                                                 &size))) {
            const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.get());
            // Buffer points into the same allocation, so the text is converted before buffer is
            // freed. Length counts bytes, not characters.
            return utf8(text->Buffer, text->Length / sizeof(wchar_t));
        }
    }
    // Older systems: read it from the process's environment block.
    const Handle readable(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!readable)
        return {};
    // From here on the handle with read access is used. readable owns it; the caller's handle
    // stays the caller's to close.
    process = readable.get();
    PROCESS_BASIC_INFORMATION basic{};
    if (!NT_SUCCESS(NtQueryInformationProcess(process, ProcessBasicInformation, &basic,
                                              sizeof basic, nullptr)) ||
        !basic.PebBaseAddress)
        return {};
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    // The pointers in these structures are addresses in the other process and cannot be followed
    // directly. Each step therefore copies one piece: the PEB, then the parameters it points to,
    // then the text.
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
        return {};
    // Length is in bytes without a terminator: 24 bytes make 12 characters.
    std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (text.empty() || !ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                                           parameters.CommandLine.Length, nullptr))
        return {};
    return utf8(text);
}

std::wstring environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
    // On success the result is the length without the NUL, for a missing variable 0, and for a
    // buffer too small the size needed. Unset, empty and overlong values thus all come back as an
    // empty string.
    value.resize(length < 32768 ? length : 0);
    return value;
}

std::wstring registry_string(HKEY root, const wchar_t* key, const wchar_t* value) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    // RegGetValueW accepts only string data here and ends it with a NUL, so buffer can be returned
    // as a C string. A value that does not fit fails and gives an empty string. A null value name
    // reads the key's default value.
    if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return {};
    return buffer;
}

// The whole text must match: "131.0.6778.85" passes, "131.0.6778.85.bak" does not.
bool is_version(const std::string& text) {
    static const std::regex pattern(R"(\d+\.\d+\.\d+\.\d+)");
    return std::regex_match(text, pattern);
}

// Numeric order of dotted versions: "99.0.1.2" comes before "131.0.6778.85".
bool older(const std::string& a, const std::string& b) {
    // An empty string yields no parts and so sorts before every version, which lets chrome_version
    // start its search with an empty newest.
    std::vector<long> left, right;
    for (auto [text, parts] : {std::pair{&a, &left}, std::pair{&b, &right}}) {
        static const std::regex number(R"(\d+)");
        for (std::sregex_iterator it(text->begin(), text->end(), number), end; it != end; ++it)
            parts->push_back(std::stol(it->str()));
    }
    // Vectors compare part by part as numbers, so 99 < 131 decides the example above, where a text
    // comparison would put "131" first.
    return left < right;
}

// The product version in the executable's version resource.
std::string file_version(const fs::path& file) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0)
        return {};
    auto data = std::make_unique<unsigned char[]>(size);
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // info points into data, so it is valid only while data lives. The signature confirms that the
    // block really is a VS_FIXEDFILEINFO.
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.get()) ||
        !VerQueryValueW(data.get(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
        info->dwSignature != 0xFEEF04BD)
        return {};
    // Each DWORD packs two 16-bit parts, the high one first: 0x00830000 and 0x1A7A0055 give
    // 131.0.6778.85.
    const std::string version = std::to_string(HIWORD(info->dwProductVersionMS)) + '.' +
                                std::to_string(LOWORD(info->dwProductVersionMS)) + '.' +
                                std::to_string(HIWORD(info->dwProductVersionLS)) + '.' +
                                std::to_string(LOWORD(info->dwProductVersionLS));
    // All zeros count as no version, so that chrome_version goes on to its other sources.
    return version == "0.0.0.0" ? std::string() : version;
}

std::atomic<int> holders = 0;

} // namespace

// Network traffic does not reset the idle timer, so without this a laptop on a default
// power plan sleeps mid-polling.
AwakeHolder::AwakeHolder() {
    // ES_CONTINUOUS makes the request last until this thread changes it; without it the call would
    // reset the idle timer just once.
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    ++holders;
}

AwakeHolder::~AwakeHolder() {
    // ES_CONTINUOUS alone withdraws the calling thread's request.
    SetThreadExecutionState(ES_CONTINUOUS);
    --holders;
}

int awake_holders() {
    return holders;
}

std::vector<Process> list_processes() {
    std::vector<Process> out;
    const Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // This function fails with INVALID_HANDLE_VALUE, not null, so testing the Handle as a bool
    // would miss it.
    if (snapshot.get() == INVALID_HANDLE_VALUE)
        return out;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        Process process;
        process.pid = entry.th32ProcessID;
        process.parent = entry.th32ParentProcessID;
        process.name = utf8(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
        const Handle handle(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        // A process that may not be opened is still listed with its ID, parent and name; started
        // stays 0 and command_line empty.
        if (handle) {
            FILETIME created{}, exited{}, kernel{}, user{};
            if (GetProcessTimes(handle.get(), &created, &exited, &kernel, &user))
                process.started = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                                  created.dwLowDateTime;
            process.command_line = command_line_of(handle.get(), entry.th32ProcessID);
        }
        out.push_back(std::move(process));
    }
    return out;
}

bool kill_process(std::int64_t pid) {
    // An exited process stays openable while anyone holds a handle to it.
    const Handle process(
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // A process handle becomes signalled when the process exits, so a zero wait that times out
    // means it still runs. The wait needs the SYNCHRONIZE right requested above.
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT &&
           TerminateProcess(process.get(), 1);
}

void end_now(int code) {
    // Unlike exit or _Exit, runs no DLL's detach code while another thread may be mid-request.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    _Exit(code); // not reached
}

bool process_exists(std::int64_t pid) {
    const Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    // The same test as in kill_process: an exited process that someone still holds open is
    // signalled and does not count.
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::int64_t current_pid() {
    return GetCurrentProcessId();
}

bool is_session_end(const void* native_message) {
    const MSG* message = static_cast<const MSG*>(native_message);
    return message->message == WM_ENDSESSION && message->wParam != FALSE;
}

int termination_fd() {
    return -1;
}

// The tick count goes on through sleep and hibernation, unlike the unbiased interrupt time.
std::chrono::milliseconds since_boot() {
    return std::chrono::milliseconds(GetTickCount64());
}

bool running_as_root() {
    return false;
}

std::string session_name() {
    std::string sid = "unknown";
    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        const Handle token(raw);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        auto buffer = std::make_unique<unsigned char[]>(size);
        wchar_t* text = nullptr;
        if (size > 0 && GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
            sid = utf8(text, wcslen(text));
            LocalFree(text);
        }
    }
    // Named pipes are seen machine-wide: the same user in another session is another desktop.
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return sid + '-' + std::to_string(session);
}

void allow_foreground(std::int64_t pid) {
    AllowSetForegroundWindow(static_cast<DWORD>(pid));
}

std::optional<ChromeInstall> find_chrome() {
    std::vector<fs::path> candidates;
    const wchar_t* app_paths =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
    // Registered paths come first, the current user's before the machine's, then the usual install
    // folders. The first candidate that is a regular file wins, so an entry left behind by an
    // uninstalled Chrome is passed over.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        if (std::wstring path = registry_string(root, app_paths, nullptr); !path.empty())
            candidates.emplace_back(path);
    const fs::path tail = fs::path(L"Google") / L"Chrome" / L"Application" / L"chrome.exe";
    // In a 32-bit program ProgramFiles names the x86 folder, and ProgramW6432 leads to the 64-bit
    // one. Folders named twice only cost another look.
    for (const wchar_t* folder :
         {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"LOCALAPPDATA"})
        if (std::wstring base = environment(folder); !base.empty())
            candidates.push_back(fs::path(base) / tail);
    for (const fs::path& path : candidates) {
        std::error_code error;
        if (fs::is_regular_file(path, error))
            return ChromeInstall{path, chrome_version(path)};
    }
    return std::nullopt;
}

std::string chrome_version(const fs::path& chrome) {
    // Nothing here starts the browser. The executable's own resource comes first because it
    // describes exactly the file at chrome; the registry and the folder names are only consulted
    // when it gives nothing.
    if (std::string version = file_version(chrome); !version.empty())
        return version;
    // Chrome's updater writes the version it installed to the registry.
    const wchar_t* beacon = L"Software\\Google\\Chrome\\BLBeacon";
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        if (std::string version = utf8(registry_string(root, beacon, L"version"));
            is_version(version))
            return version;
    // The install folder keeps one folder named after each installed version.
    std::string newest;
    std::error_code error;
    for (fs::directory_iterator it(chrome.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = utf8(it->path().filename().wstring());
        if (it->is_directory(error) && is_version(name) && older(newest, name))
            newest = name;
    }
    return newest;
}

std::string driver_platform() {
#if defined(_WIN64)
    return "win64";
#else
    // A 32-bit build under 64-bit Windows runs in WOW64 and can start 64-bit programs, so it
    // reports win64 too.
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64 ? "win64" : "win32";
#endif
}

fs::path user_cache_dir() {
    // Without LOCALAPPDATA the temporary folder serves as the root.
    if (std::wstring local = environment(L"LOCALAPPDATA"); !local.empty())
        return local;
    return fs::temp_directory_path();
}

} // namespace kargolan::platform
