/*
 * Finds windows of other processes on the X display by title and asks them to close. Each public
 * function opens a display connection of its own and drops it on return, so only the numeric
 * window id passes from find_window() to request_close().
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace kargolan::test::x11 {
namespace {

struct CloseDisplay {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

DisplayPtr open() {
    return DisplayPtr(XOpenDisplay(nullptr));
}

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

// A window manager may put a program's window inside a frame of its own, so the search goes below
// the root's children: depth runs from 0 to 2, three levels in all.
Window search(Display* d, Window parent, const QString& title, int depth) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, children[i], &attrs) && attrs.map_state == IsViewable &&
            title_of(d, children[i]) == title)
            found = children[i];
        else if (depth < 2)
            found = search(d, children[i], title, depth + 1);
    }
    if (children)
        XFree(children);
    return found;
}

} // namespace

bool display_available() {
    return open() != nullptr;
}

unsigned long find_window(const QString& title) {
    DisplayPtr d = open();
    return d ? search(d.get(), DefaultRootWindow(d.get()), title, 0) : 0;
}

bool request_close(unsigned long window) {
    DisplayPtr d = open();
    if (!d)
        return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // True means that the event was sent, not that the window has closed: the program that owns it
    // decides what to do.
    const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &e) != 0;
    XFlush(d.get());
    return sent;
}

} // namespace kargolan::test::x11
