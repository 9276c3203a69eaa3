#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kargolan::test::x11 {
namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

DisplayPtr open() {
    return DisplayPtr(XOpenDisplay(nullptr));
}

// Windows come and go while they are listed, a browser's among them: a request about one that
// has just gone fails with BadWindow, and Xlib's default handler then ends the whole test
// program, leaving its children holding CTest's pipe until the time-out. While one of these is
// in scope, such errors only make the request fail.
class QuietErrors {
public:
    explicit QuietErrors(Display* d)
        : d_(d)
        , previous_(XSetErrorHandler(ignore)) {}
    ~QuietErrors() {
        XSync(d_, False); // errors still on their way arrive here, not after the handler goes
        XSetErrorHandler(previous_);
    }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    static int ignore(Display*, XErrorEvent*) { return 0; }
    Display* d_;
    int (*previous_)(Display*, XErrorEvent*);
};

// Reads at most 1024 units of 32 bits, that is 4096 bytes, of the UTF-8 title. A window without
// the property gives an empty string.
QString title_of(Display* d, Window w) {
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        title =
            QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
        XFree(data);
    }
    return title;
}

// The mapped windows titled `title` among parent's children and theirs, down to depth 2; at most
// `wanted`.
void search(Display* d, Window parent, const QString& title, int depth, std::vector<Window>& found,
            std::size_t wanted) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &count))
        return;
    for (unsigned int i = 0; i < count && found.size() < wanted; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            title_of(d, children[i]) == title)
            found.push_back(children[i]);
        else if (depth < 2)
            search(d, children[i], title, depth + 1, found, wanted);
    }
    if (children)
        XFree(children);
}

std::vector<Window> windows_titled(const QString& title, std::size_t wanted) {
    std::vector<Window> found;
    if (DisplayPtr d = open()) {
        QuietErrors quiet(d.get());
        search(d.get(), DefaultRootWindow(d.get()), title, 0, found, wanted);
    }
    return found;
}

} // namespace

bool display_available() {
    return open() != nullptr;
}

unsigned long find_window(const QString& title) {
    const std::vector<Window> found = windows_titled(title, 1);
    return found.empty() ? 0 : found.front();
}

int count_windows(const QString& title) {
    return static_cast<int>(windows_titled(title, SIZE_MAX).size());
}

bool request_close(unsigned long window) {
    DisplayPtr d = open();
    if (!d)
        return false;
    QuietErrors quiet(d.get());
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &e) != 0;
    XFlush(d.get());
    return sent;
}

} // namespace kargolan::test::x11
