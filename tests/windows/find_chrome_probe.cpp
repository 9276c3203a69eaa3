// Prints what kargolan::platform::find_chrome() finds, as "<path>|<version>" in UTF-8, or
// "none"; find_chrome.sh compares it with the fake install it made.
#include "platform/platform.h"

#include <cstdio>
#include <string>

int main() {
    const auto chrome = kargolan::platform::find_chrome();
    if (!chrome) {
        std::puts("none");
        return 0;
    }
    const std::u8string path = chrome->path.u8string();
    std::printf("%s|%s\n", reinterpret_cast<const char*>(path.c_str()), chrome->version.c_str());
    return 0;
}
