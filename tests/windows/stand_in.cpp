// Stands in for chrome.exe and chromedriver.exe in the Windows tests: answers --version as
// ChromeDriver does (when STAND_IN_DRIVER_VERSION is defined), and otherwise stays alive until
// it is killed, so that the process table has something to find.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
#ifdef STAND_IN_DRIVER_VERSION
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("ChromeDriver " STAND_IN_DRIVER_VERSION
                      " (0123abcd-refs/branch-heads/6778@{#2})");
            return 0;
        }
#else
    (void)argc;
    (void)argv;
#endif
    Sleep(120000);
    return 0;
}
