#pragma once
// One JSON text per line over a socket between the application process and its window
// process. Used only on the thread that runs the default GLib main context.
#include <functional>
#include <string>
#include <string_view>

#include <glib.h>

namespace zelnor::shell {

class LineChannel {
public:
    // Takes the descriptor. onLine gets each line without its end; onClosed runs once when
    // the other side goes (or the socket fails), after which nothing more arrives.
    LineChannel(int fd, std::function<void(std::string_view)> onLine, std::function<void()> onClosed)
        : onLine_(std::move(onLine)), onClosed_(std::move(onClosed)) {
        channel_ = g_io_channel_unix_new(fd);
        g_io_channel_set_close_on_unref(channel_, TRUE);
        g_io_channel_set_encoding(channel_, nullptr, nullptr);
        // An answer can be a catalogue of megabytes on one line: read in large pieces, not GLib's 1 KiB.
        g_io_channel_set_buffer_size(channel_, kReadPiece);
        watch_ = g_io_add_watch(channel_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &LineChannel::ready, this);
    }
    ~LineChannel() {
        if (watch_) g_source_remove(watch_);
        g_io_channel_unref(channel_);
    }
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // False once the other side is gone.
    bool send(std::string_view line) {
        if (closed_) return false;
        gsize written = 0;
        std::string text(line);
        text.push_back('\n');
        if (g_io_channel_write_chars(channel_, text.data(), static_cast<gssize>(text.size()), &written, nullptr) !=
                G_IO_STATUS_NORMAL ||
            g_io_channel_flush(channel_, nullptr) != G_IO_STATUS_NORMAL) {
            close();
            return false;
        }
        return true;
    }
    bool closed() const { return closed_; }

private:
    static constexpr gsize kReadPiece = 256 * 1024;
    static gboolean ready(GIOChannel*, GIOCondition condition, gpointer self) {
        auto& c = *static_cast<LineChannel*>(self);
        if (condition & G_IO_IN) {
            // Everything buffered, line by line; a partial line waits for the rest.
            do {
                gchar* line = nullptr;
                gsize length = 0, end = 0;
                const GIOStatus status = g_io_channel_read_line(c.channel_, &line, &length, &end, nullptr);
                if (status == G_IO_STATUS_NORMAL && line) {
                    std::string text(line, end);
                    g_free(line);
                    c.onLine_(text);
                    if (c.closed_) return G_SOURCE_REMOVE;
                } else {
                    g_free(line);
                    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                        c.watch_ = 0;
                        c.close();
                        return G_SOURCE_REMOVE;
                    }
                    break;
                }
            } while (g_io_channel_get_buffer_condition(c.channel_) & G_IO_IN);
            return G_SOURCE_CONTINUE;
        }
        c.watch_ = 0;
        c.close();
        return G_SOURCE_REMOVE;
    }
    void close() {
        if (closed_) return;
        closed_ = true;
        if (watch_) g_source_remove(std::exchange(watch_, 0));
        if (auto done = std::exchange(onClosed_, nullptr)) done();
    }

    GIOChannel* channel_ = nullptr;
    guint watch_ = 0;
    bool closed_ = false;
    std::function<void(std::string_view)> onLine_;
    std::function<void()> onClosed_;
};

}  // namespace zelnor::shell
