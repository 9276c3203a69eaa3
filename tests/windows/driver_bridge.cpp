// chromedriver.exe for the end-to-end runs of kargolan.exe under wine: the Linux ChromeDriver
// behind a Windows program's name. Wine starts a Unix program from CreateProcess but gives no
// handle to wait on and no way to read its output, so --version is answered with the line that
// CHROMEDRIVER_BRIDGE_VERSION holds (the Linux driver's own), every other start hands its
// arguments to the script CHROMEDRIVER_BRIDGE_SCRIPT (a Unix path; it runs the Linux driver),
// and the bridge lives as long as something listens on the --port it was given, so that the
// program sees its driver end when the Linux one does.
#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr DWORD STEP_MS = 100;
constexpr DWORD LISTEN_WITHIN_MS = 30000;

std::wstring environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), 32768);
    value.resize(length < 32768 ? length : 0);
    return value;
}

bool listening(unsigned short port) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return up;
}

} // namespace

int main(int argc, char** argv) {
    unsigned short port = 0;
    std::wstring arguments;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            const std::wstring line = environment(L"CHROMEDRIVER_BRIDGE_VERSION");
            if (line.empty()) {
                std::fputs("driver bridge: CHROMEDRIVER_BRIDGE_VERSION is not set\n", stderr);
                return 2;
            }
            std::printf("%ls\n", line.c_str());
            return 0;
        }
        if (std::strncmp(argv[i], "--port=", 7) == 0)
            port = static_cast<unsigned short>(std::atoi(argv[i] + 7));
        // Plain switches only come from the program; quoted as on a Windows command line, which
        // wine splits into the Linux program's arguments.
        const std::string arg = argv[i];
        arguments += L" \"" + std::wstring(arg.begin(), arg.end()) + L'"';
    }
    const std::wstring script = environment(L"CHROMEDRIVER_BRIDGE_SCRIPT");
    if (script.empty() || port == 0) {
        std::fputs("driver bridge: needs CHROMEDRIVER_BRIDGE_SCRIPT and --port=N\n", stderr);
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 2;

    std::wstring line = L"sh \"" + script + L'"' + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "driver bridge: cannot start /bin/sh (%lu)\n", GetLastError());
        return 2;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    DWORD waited = 0;
    while (!listening(port)) {
        if ((waited += STEP_MS) > LISTEN_WITHIN_MS) {
            std::fputs("driver bridge: the Linux driver never listened\n", stderr);
            return 1;
        }
        Sleep(STEP_MS);
    }
    // Twice refused in a row: one refusal can be a full backlog.
    for (int refused = 0; refused < 2;) {
        Sleep(STEP_MS);
        refused = listening(port) ? 0 : refused + 1;
    }
    WSACleanup();
    return 0;
}
