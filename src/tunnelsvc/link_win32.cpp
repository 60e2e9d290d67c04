/*
 * Opens the service's pipe as a client and carries one framed request and its reply at a time over
 * it. openServiceLinkAt makes the pipe handle and a manual-reset event and wraps both in a
 * PipeLink. ask writes the whole frame, reads the four length bytes, then the rest of the frame,
 * and decodes the body. Every read and write goes through transfer, which waits at most
 * kReplyLimit per operation and reuses the one event, with no lock around it.
 */
#include "tunnelsvc/link.h"

#include <windows.h>

#include "tunnelsvc/pipe_server.h"
#include "platform/win32_util.h"

namespace zelnor::tunnelsvc {
namespace {

using platform::win32::Handle;

class PipeLink final : public Link {
public:
    PipeLink(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}

    // frameSize counts the header, so a 100-byte body gives 104: buf grows to 104 and the last
    // read fills bytes 4 to 103, which readReply then gets without the header.
    Result<Reply> ask(const Request& r) override {
        std::string out = frame(writeRequest(r));
        if (!transfer(true, out.data(), static_cast<DWORD>(out.size()))) return broken();
        std::string buf(4, '\0');
        if (!transfer(false, buf.data(), 4)) return broken();
        auto size = frameSize(buf);
        // An empty size cannot follow a full four-byte read; the error case covers a zero length
        // or one past kMaxMessageBytes.
        if (!size || !*size) return fail("the connection service sent no message we can read");
        buf.resize(**size);
        if (!transfer(false, buf.data() + 4, static_cast<DWORD>(buf.size() - 4))) return broken();
        return readReply(std::string_view(buf).substr(4));
    }

private:
    static std::unexpected<Error> broken() {
        return fail("the connection to the connection service broke (" + platform::win32::lastErrorText() + ")");
    }
    // All of `len` bytes, within the reply limit.
    bool transfer(bool write, char* buf, DWORD len) {
        while (len > 0) {
            OVERLAPPED ov{};
            ov.hEvent = event_.get();
            ::ResetEvent(event_.get());
            DWORD n = 0;
            BOOL done = write ? ::WriteFile(pipe_.get(), buf, len, &n, &ov) : ::ReadFile(pipe_.get(), buf, len, &n, &ov);
            if (!done) {
                if (::GetLastError() != ERROR_IO_PENDING) return false;
                // The limit applies to each chunk that stays pending, not to the whole reply.
                if (::WaitForSingleObject(event_.get(), static_cast<DWORD>(kReplyLimit.count())) != WAIT_OBJECT_0) {
                    ::CancelIoEx(pipe_.get(), &ov);
                    ::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
                    ::SetLastError(ERROR_TIMEOUT);
                    return false;
                }
                if (!::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE)) return false;
            }
            // A completion that moved nothing would loop forever, so it counts as a broken
            // connection.
            if (n == 0) return false;
            buf += n;
            len -= n;
        }
        return true;
    }

    Handle pipe_, event_;
};

}  // namespace

Result<std::unique_ptr<Link>> openServiceLink() { return openServiceLinkAt({}); }

Result<std::unique_ptr<Link>> openServiceLinkAt(const std::string& pipe) {
    const std::wstring name = pipe.empty() ? std::wstring(kPipeName) : platform::win32::widen(pipe);
    // Identification only: the service may learn who we are, never act as us. Only an
    // administrator can make a pipe under the protected prefix, so what answers is the service.
    for (int tries = 0;; ++tries) {
        Handle pipe(::CreateFileW(name.c_str(), FILE_GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe) {
            Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!event) return fail("connection service: " + platform::win32::lastErrorText());
            return std::make_unique<PipeLink>(std::move(pipe), std::move(event));
        }
        // Three attempts at most: only a busy pipe waits, up to 2 s, for a free instance; the
        // wait's result is ignored and the next CreateFileW decides.
        if (::GetLastError() != ERROR_PIPE_BUSY || tries == 2)
            return fail("no connection service (" + platform::win32::lastErrorText() + ")");
        ::WaitNamedPipeW(name.c_str(), 2000);  // the service makes its next instance
    }
}

}  // namespace zelnor::tunnelsvc
