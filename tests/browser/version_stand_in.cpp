// A stand-in for chromedriver and chrome that prints one line and exits. Tests copy it and
// write the line into the copy in place of the placeholder, so that one program serves as
// any version, on Linux and as a Windows program alike.

#include <cstdio>

namespace {

// "KARGOLAN-STAND-IN-SAYS:" then room for the line, ended by a NUL.
volatile const char SAYS[160] = "KARGOLAN-STAND-IN-SAYS:ChromeDriver 0.0.0.0";
constexpr int MARKER = 23;

} // namespace

int main() {
    for (int i = MARKER; i < static_cast<int>(sizeof SAYS) && SAYS[i] != '\0'; ++i)
        std::putchar(SAYS[i]);
    std::putchar('\n');
    return 0;
}
