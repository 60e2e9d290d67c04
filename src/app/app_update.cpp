// Installing the version the service announces: on Windows the installer is downloaded,
// checked (signature, pinned signer, newer version) and started silently; elsewhere the
// page opens the download address in the browser.
#include "app/app.h"
#include "app/update.h"
#include "base/version.h"
#include "json/json.h"
#include "platform/paths.h"

namespace zelnor {
namespace {

std::string failedArgs(const Error& e) {
    json::Writer w;
    w.beginArray();
    json::writeValue(w, json::sanitizeUtf8(e.message()));
    json::writeValue(w, json::sanitizeUtf8(e.details()));
    json::writeValue(w, e.kind() == "cancelled");
    w.endArray();
    return w.take();
}

}  // namespace

Result<ResultMap> App::StartUpdate() {
    std::string url, announced;
    {
        std::lock_guard lock(mu);
        // What is fetched comes from the service's latest answer, never from the page.
        if (kept_) {
            url = kept_->answer.Config.ClientDownloadURL;
            announced = kept_->answer.Config.ClientVersion;
        }
    }
    if (version::compare(updates.runningVersion, announced) != version::Announced::Newer)
        return fail("نسخه جدیدتری برای نصب اعلام نشده است");
    if (!updates.check) return fail("به‌روزرسانی خودکار روی این سیستم در دسترس نیست");
    if (tunnelActive()) return fail("برای به‌روزرسانی، ابتدا اتصال بازی را قطع کنید");
    if (updating_.exchange(true)) return fail("به‌روزرسانی در جریان است");
    if (updateThread_.joinable()) updateThread_.join();  // the last one has ended: updating_ was false
    updateCancel_->store(false);
    updateThread_ = std::thread([this, url, announced] { runUpdate(url, announced); });
    return ResultMap{{"downloading", json::Value(true)}, {"version", json::Value(announced)}};
}

void App::CancelUpdate() { updateCancel_->store(true); }

void App::runUpdate(const std::string& url, const std::string& announced) {
    auto emit = [this](std::string_view event, std::string args) {
        if (Shell* s = ctx.load()) s->emit(event, std::move(args));
    };
    std::filesystem::path folder;
    auto failed = [&](const Error& e) {
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);  // nothing unchecked stays behind
        }
        emit("update-failed", failedArgs(e));
        updating_.store(false);
    };

    std::filesystem::path base = updates.folder;
    if (base.empty() && !platform::userDataBase().empty()) base = platform::userDataBase() / "Zelnor" / "Update";
    auto made = update::freshFolder(base);
    if (!made) return failed(made.error());
    folder = *made;

    update::Download how;
    how.url = url;
    how.folder = folder;
    how.cancel = updateCancel_;
    how.allowPlainHttp = updates.allowPlainHttp;
    if (updates.maxBytes) how.maxBytes = updates.maxBytes;
    int lastStep = -1;
    how.progress = [&](std::size_t received, std::size_t total) {
        // Whole percents (or each 256 KiB when the size is not announced): the page needs no more.
        const int step = total ? static_cast<int>(received * 100 / total) : static_cast<int>(received >> 18);
        if (step == lastStep) return;
        lastStep = step;
        emit("update-progress", json::write(std::vector<std::int64_t>{static_cast<std::int64_t>(received),
                                                                       static_cast<std::int64_t>(total)}));
    };
    auto file = update::fetch(how);
    if (!file) return failed(file.error());

    auto checked = updates.check(*file, {updates.signerSha256, updates.runningVersion});
    if (!checked) return failed(checked.error());
    // The hold ends before the file is deleted (it keeps the file from being deleted, too).
    auto release = [&](Error e) {
        checked->reset();
        failed(e);
    };
    if (updateCancel_->load()) return release(Error("دریافت نسخه جدید لغو شد", "cancelled"));
    if (tunnelActive()) return release(Error("برای به‌روزرسانی، ابتدا اتصال بازی را قطع کنید", "update"));
    const std::string version = (*checked)->version();
    if (auto started = (*checked)->start(updates.installerArguments); !started) return release(started.error());
    emit("update-installing", json::write(std::vector<std::string>{version.empty() ? announced : version}));
    // The installer closes a running copy anyway; quitting now spares it the wait.
    if (Shell* s = ctx.load()) s->quit();
    updating_.store(false);
}

}  // namespace zelnor
