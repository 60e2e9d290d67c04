/*
 * Downloads a newer installer into a private folder of its own. freshFolder clears everything
 * under the base and then makes a new folder named by 8 random bytes in hexadecimal, which the
 * caller passes to fetch as Download::folder. fetch checks the address scheme and sends one
 * request with a 30-minute limit and the byte cap. It writes the body under the fixed installer
 * name only after the status, body-error and size checks pass. Failures come back with kind
 * "update", except a cancel, which has kind "cancelled".
 */
#include "app/update.h"

#include <system_error>

#include "base/text.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zelnor::update {
namespace {

// Details carry the underlying cause or the address that was refused.
Error refused(std::string message, std::string details = {}) {
    return Error(std::move(message), "update", std::move(details));
}


}  // namespace

Result<std::filesystem::path> freshFolder(const std::filesystem::path& base) {
    if (base.empty()) return std::unexpected(refused("پوشه داده‌های کاربر پیدا نشد"));
    if (auto r = platform::makePrivateFolder(base); !r)
        return std::unexpected(refused("پوشه دریافت نسخه جدید ساخته نشد", r.error().message()));
    // Earlier downloads (one that ran, one that failed half-way) go; a file still held by a
    // running installer stays until the next time.
    std::error_code ec;
    // The error_code overloads keep a listing failure from throwing; such a failure just ends the
    // clearing.
    for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
    // 8 random bytes give a new 16-character hexadecimal folder name.
    auto name = platform::randomBytes(8);
    if (!name) return std::unexpected(refused("پوشه دریافت نسخه جدید ساخته نشد", name.error().message()));
    const auto folder = base / hexText(*name);
    if (auto r = platform::makePrivateFolder(folder); !r)
        return std::unexpected(refused("پوشه دریافت نسخه جدید ساخته نشد", r.error().message()));
    return folder;
}

Result<std::filesystem::path> fetch(const Download& how) {
    const bool https = how.url.starts_with("https://");
    if (!https && !(how.allowPlainHttp && how.url.starts_with("http://")))
        return std::unexpected(refused("نشانی دریافت نسخه جدید امن نیست (فقط https پذیرفته می‌شود)", how.url));
    auto client = platform::makeHttpClient(
        {.overall = std::chrono::minutes(30), .maxBodyBytes = how.maxBytes, .cancel = how.cancel});
    platform::HttpRequest request;
    request.url = how.url;
    // Holds the last total the client reported, or 0 if it never reported one; the size check
    // after the send uses it.
    std::size_t announced = 0;
    request.progress = [&](std::size_t received, std::size_t total) {
        announced = total;
        if (how.progress) how.progress(received, total);
    };
    auto cancelled = [&] { return how.cancel && how.cancel->load(); };
    auto r = client->send(request);
    // Cancel is checked before the result, so a send that ended in error because of a cancel
    // reports kind "cancelled" rather than a transport failure.
    if (cancelled()) return std::unexpected(Error("دریافت نسخه جدید لغو شد", "cancelled"));
    if (!r) return std::unexpected(refused("دریافت نسخه جدید ناموفق بود", r.error().message()));
    // The client follows redirects itself; one it returns leads to plain http elsewhere.
    if (r->status >= 300 && r->status < 400)
        return std::unexpected(refused("نشانی دریافت نسخه جدید به مقصدی ناامن رفت", r->location));
    if (r->status != 200)
        return std::unexpected(refused("دریافت نسخه جدید ناموفق بود", "HTTP " + std::to_string(r->status)));
    if (r->bodyError) {
        if (r->bodyError->message().starts_with("the answer is larger than"))
            return std::unexpected(refused("فایل نسخه جدید از اندازه مجاز بزرگ‌تر است", r->bodyError->message()));
        return std::unexpected(refused("دریافت نسخه جدید ناموفق بود", r->bodyError->message()));
    }
    // An empty body is refused. With a total announced, the size must match exactly: 1000 of 4096
    // bytes fails. A total of 0 skips that comparison.
    if (r->body.empty() || (announced != 0 && r->body.size() != announced))
        return std::unexpected(refused("فایل نسخه جدید ناقص دریافت شد",
                                       std::to_string(r->body.size()) + " of " + std::to_string(announced) + " bytes"));
    // Nothing is written before every check above has passed; replaceFile replaces a file already
    // there under the same name.
    const auto file = how.folder / kInstallerName;
    if (auto w = platform::replaceFile(file, r->body); !w)
        return std::unexpected(refused("ذخیره فایل نسخه جدید ممکن نشد", w.error().toError().message()));
    return file;
}

}  // namespace zelnor::update
