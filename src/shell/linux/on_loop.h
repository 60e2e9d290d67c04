#pragma once
// Running work on the thread of the default GLib main context.
#include <functional>
#include <utility>

#include <glib.h>

namespace zelnor::shell {

// Runs fn from the loop, always queued, never in place: not on the caller's thread while
// the loop is not running, and after the caller (a D-Bus answer, a signal) has returned.
inline void onLoop(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace zelnor::shell
