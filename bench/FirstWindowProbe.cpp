/*  first_window_probe TIMEOUT_S PROGRAM [ARGS...]

    Starts the program and watches the X display (DISPLAY) for its first painted
    window: a viewable top-level window of the program's process whose content shows
    more than a handful of colours (an unpainted window is one flat colour). Prints
    "mapped_s=... painted_s=..." in seconds after the start, then ends the program.
*/

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    int ignoreErrors (Display*, XErrorEvent*) { return 0; }

    long windowPid (Display* display, Window window, Atom pidAtom)
    {
        Atom type;
        int format;
        unsigned long items, remaining;
        unsigned char* data = nullptr;
        long pid = -1;

        if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                                &items, &remaining, &data) == Success && data != nullptr)
        {
            if (items == 1 && format == 32)
                pid = (long) *reinterpret_cast<unsigned long*> (data);

            XFree (data);
        }

        return pid;
    }

    bool isViewable (Display* display, Window window, int& width, int& height)
    {
        XWindowAttributes attributes {};

        if (! XGetWindowAttributes (display, window, &attributes))
            return false;

        width = attributes.width;
        height = attributes.height;
        return attributes.map_state == IsViewable;
    }

    // The program's shown window, anywhere below the root (the window manager reparents it).
    Window findWindowOf (Display* display, Window parent, long pid, Atom pidAtom)
    {
        Window root, parentOfParent, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;

        if (! XQueryTree (display, parent, &root, &parentOfParent, &children, &count))
            return 0;

        for (unsigned int i = 0; i < count && found == 0; ++i)
        {
            int width = 0, height = 0;

            if (windowPid (display, children[i], pidAtom) == pid && isViewable (display, children[i], width, height))
                found = children[i];
            else
                found = findWindowOf (display, children[i], pid, pidAtom);
        }

        if (children != nullptr)
            XFree (children);

        return found;
    }

    bool showsContent (Display* display, Window window, int width, int height)
    {
        auto* image = XGetImage (display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);

        if (image == nullptr)
            return false;

        std::set<unsigned long> colours;

        for (int y = 0; y < height; y += 7)
            for (int x = 0; x < width; x += 7)
                colours.insert (XGetPixel (image, x, y));

        XDestroyImage (image);
        return colours.size() > 16;
    }
}

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s TIMEOUT_S PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }

    auto* display = XOpenDisplay (nullptr);

    if (display == nullptr)
    {
        std::fprintf (stderr, "first_window_probe: cannot open the display\n");
        return 2;
    }

    XSetErrorHandler (ignoreErrors); // windows come and go while we look at them
    const auto pidAtom = XInternAtom (display, "_NET_WM_PID", False);
    const auto timeout = std::chrono::duration<double> (std::atof (argv[1]));

    const auto start = std::chrono::steady_clock::now();
    const auto child = fork();

    if (child == 0)
    {
        execvp (argv[2], argv + 2);
        _exit (127);
    }

    const auto seconds = [start] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };
    double mappedAt = -1, paintedAt = -1;
    Window window = 0;

    while (paintedAt < 0 && seconds() < timeout.count())
    {
        int status = 0;

        if (waitpid (child, &status, WNOHANG) == child)
        {
            std::fprintf (stderr, "first_window_probe: the program ended before it showed a window\n");
            return 1;
        }

        int width = 0, height = 0;

        // Looked for again while none is shown: a window may be replaced before it is shown.
        if (window == 0 || ! isViewable (display, window, width, height))
            window = findWindowOf (display, DefaultRootWindow (display), (long) child, pidAtom);

        if (window != 0 && isViewable (display, window, width, height))
        {
            if (mappedAt < 0)
                mappedAt = seconds();

            if (showsContent (display, window, width, height))
                paintedAt = seconds();
        }

        if (paintedAt < 0)
            usleep (2000);
    }

    kill (child, SIGTERM);
    waitpid (child, nullptr, 0);
    XCloseDisplay (display);

    if (paintedAt < 0)
    {
        std::fprintf (stderr, "first_window_probe: no painted window within %s s\n", argv[1]);
        return 1;
    }

    std::printf ("mapped_s=%.4f painted_s=%.4f\n", mappedAt, paintedAt);
    return 0;
}
