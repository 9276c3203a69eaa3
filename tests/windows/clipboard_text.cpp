// Prints the Windows clipboard's text as UTF-8, for the end-to-end runs that copy kargolan.exe's
// log pane under wine: the log's emoji and Cyrillic reach the test unchanged this way.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
    // The program that copied may still be handing the text over.
    for (int attempt = 0; attempt < 20; ++attempt, Sleep(100)) {
        if (!OpenClipboard(nullptr))
            continue;
        std::string text;
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT))
            if (const auto* wide = static_cast<const wchar_t*>(GlobalLock(data))) {
                const int n =
                    WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
                text.resize(n > 0 ? n - 1 : 0);
                WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
                GlobalUnlock(data);
            }
        CloseClipboard();
        if (text.empty())
            continue;
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::fputs("clipboard: no text\n", stderr);
    return 1;
}
