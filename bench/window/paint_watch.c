/* Starts a program and reports how long it took, from exec, until its window first
 * shows something other than the background colour (or the black of a window nothing
 * has drawn into yet), and then the resident memory of the program and all its
 * descendants once it has settled.
 *
 * usage: paint_watch <background rrggbb> <settle ms> [--owner PID] <program> [args...]
 * prints: <first paint ms> <rss kB> <pss kB> <processes>
 * With --owner the window is one of PID's (a program already running, which <program>
 * asks to open it, as a tray's menu does): only the paint time is printed and nothing is
 * ended.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static long windowPid(Display* d, Window w) {
    static Atom pidAtom = None;
    if (pidAtom == None) pidAtom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = NULL;
    long pid = -1;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data && n == 1)
        pid = (long)*(unsigned long*)data;
    if (data) XFree(data);
    return pid;
}

static void descendants(pid_t pid, pid_t* out, int* n, int max);

/* Whether the window belongs to pid or one of its descendants (a window process of its own). */
static int ours(long windowOwner, pid_t pid) {
    if (windowOwner == pid) return 1;
    pid_t all[256];
    int n = 0;
    descendants(pid, all, &n, 256);
    for (int i = 0; i < n; i++)
        if (all[i] == windowOwner) return 1;
    return 0;
}

/* A mapped top-level window of pid (or a descendant) at least 200 x 200, also inside a
 * window manager's frame; 0 when there is none yet. */
static Window findIn(Display* d, Window under, pid_t pid, int* w, int* h, int depth) {
    Window root, parent, *children = NULL, found = 0;
    unsigned int n = 0;
    if (!XQueryTree(d, under, &root, &parent, &children, &n)) return 0;
    for (unsigned int i = 0; i < n && !found; i++) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (a.width < 200 || a.height < 200) continue;
        if (ours(windowPid(d, children[i]), pid)) {
            found = children[i];
            *w = a.width;
            *h = a.height;
        } else if (depth > 0) {
            found = findIn(d, children[i], pid, w, h, depth - 1);
        }
    }
    if (children) XFree(children);
    return found;
}

static Window findWindow(Display* d, pid_t pid, int* w, int* h) { return findIn(d, DefaultRootWindow(d), pid, w, h, 1); }

static int painted(Display* d, Window win, int w, int h, unsigned long bg) {
    const int points[][2] = {{w / 2, h / 2}, {20, 20}, {w - 20, 20}, {20, h - 20}, {w - 20, h - 20}, {w / 4, h / 3}};
    for (size_t i = 0; i < sizeof points / sizeof points[0]; i++) {
        XImage* img = XGetImage(d, win, points[i][0], points[i][1], 1, 1, AllPlanes, ZPixmap);
        if (!img) continue;
        unsigned long px = XGetPixel(img, 0, 0) & 0xffffff;
        XDestroyImage(img);
        if (px != bg && px != 0) return 1;
    }
    return 0;
}

static void descendants(pid_t pid, pid_t* out, int* n, int max) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (!dir) return;
    struct dirent* e;
    while ((e = readdir(dir))) {
        if (e->d_name[0] == '.') continue;
        char file[512];
        snprintf(file, sizeof file, "/proc/%d/task/%s/children", pid, e->d_name);
        FILE* f = fopen(file, "r");
        if (!f) continue;
        int child;
        while (fscanf(f, "%d", &child) == 1 && *n < max) {
            out[(*n)++] = child;
            descendants(child, out, n, max);
        }
        fclose(f);
    }
    closedir(dir);
}

static long rollup(pid_t pid, const char* key) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    long v = 0;
    size_t k = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, k) == 0 && line[k] == ':') v = strtol(line + k + 1, NULL, 10);
    fclose(f);
    return v;
}

static int xError(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0; /* windows come and go while we look */
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: paint_watch <background rrggbb> <settle ms> [--owner PID] <program> [args...]\n");
        return 2;
    }
    unsigned long bg = strtoul(argv[1], NULL, 16);
    int settleMs = atoi(argv[2]);
    int first = 3;
    pid_t owner = 0;
    if (strcmp(argv[3], "--owner") == 0) {
        if (argc < 6) {
            fprintf(stderr, "paint_watch: --owner needs a pid and a program\n");
            return 2;
        }
        owner = (pid_t)atoi(argv[4]);
        first = 5;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "paint_watch: no display\n");
        return 2;
    }
    XSetErrorHandler(xError);

    double start = nowMs();
    pid_t pid = fork();
    if (pid == 0) {
        if (owner) freopen("/dev/null", "w", stdout); /* the asking program's answer is not ours to print */
        execvp(argv[first], argv + first);
        _exit(127);
    }
    double paint = -1;
    int asked = 0;
    while (nowMs() - start < 30000) {
        int status;
        if (!asked && waitpid(pid, &status, WNOHANG) == pid) {
            if (!owner || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "paint_watch: the program ended early\n");
                return 1;
            }
            asked = 1;
        }
        int w = 0, h = 0;
        Window win = findWindow(d, owner ? owner : pid, &w, &h);
        if (win && painted(d, win, w, h, bg)) {
            paint = nowMs() - start;
            break;
        }
        usleep(2000);
    }
    if (paint < 0) {
        fprintf(stderr, "paint_watch: no paint within 30 s\n");
        if (!asked) kill(pid, SIGKILL);
        return 1;
    }
    if (owner) {
        if (!asked) waitpid(pid, NULL, 0);
        printf("%.0f\n", paint);
        XCloseDisplay(d);
        return 0;
    }

    usleep((useconds_t)settleMs * 1000);
    pid_t all[256];
    int n = 0;
    all[n++] = pid;
    descendants(pid, all, &n, 256);
    long rss = 0, pss = 0;
    for (int i = 0; i < n; i++) {
        rss += rollup(all[i], "Rss");
        pss += rollup(all[i], "Pss");
    }
    printf("%.0f %ld %ld %d\n", paint, rss, pss, n);
    fflush(stdout);

    for (int i = n - 1; i >= 0; i--) kill(all[i], SIGTERM);
    waitpid(pid, NULL, 0);
    XCloseDisplay(d);
    return 0;
}
