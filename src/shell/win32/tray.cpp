// The notification-area icon and the web view's release: closing to the tray closes the
// controller (its browser processes end) and hides the window; opening creates it again.
#include "shell/win32/win32_shell.h"

#include <shellapi.h>

#include <algorithm>

namespace zelnor::win32 {
namespace {

#include "shell/tray_icons.inc"

constexpr UINT kTrayId = 1;                  // our icon's id on our window
constexpr UINT kTrayMessage = WM_APP + 2;    // the icon's notifications
constexpr UINT_PTR kTrayTimer = 0x7a31;      // refreshes the icon and its tooltip
constexpr UINT kOpenCommand = 0x7a01, kConnectCommand = 0x7a02, kQuitCommand = 0x7a03;

// An icon from 32x32 RGBA pixels.
HICON iconFrom(const unsigned char* rgba) {
    constexpr int size = 32;
    BITMAPV5HEADER h{};
    h.bV5Size = sizeof h;
    h.bV5Width = size;
    h.bV5Height = -size;  // top-down
    h.bV5Planes = 1;
    h.bV5BitCount = 32;
    h.bV5Compression = BI_BITFIELDS;
    h.bV5RedMask = 0x00FF0000;
    h.bV5GreenMask = 0x0000FF00;
    h.bV5BlueMask = 0x000000FF;
    h.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC dc = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (!color || !bits) return nullptr;
    auto* out = static_cast<unsigned char*>(bits);
    for (int i = 0; i < size * size; ++i) {
        out[4 * i + 0] = rgba[4 * i + 2];
        out[4 * i + 1] = rgba[4 * i + 1];
        out[4 * i + 2] = rgba[4 * i + 0];
        out[4 * i + 3] = rgba[4 * i + 3];
    }
    HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(color);
    DeleteObject(mask);
    return icon;
}

int iconIndex(TrayIcon icon) {
    switch (icon) {
    case TrayIcon::Connecting: return 1;
    case TrayIcon::Connected: return 2;
    case TrayIcon::Warning: return 3;
    case TrayIcon::Off: break;
    }
    return 0;
}

void copyTip(wchar_t (&to)[128], const std::wstring& text) {
    const std::size_t n = std::min<std::size_t>(text.size(), std::size(to) - 1);
    std::copy_n(text.begin(), n, to);
    to[n] = L'\0';
}

}  // namespace

void WinShell::addTrayIcon() {
    if (!trayIcons_[0]) {
        const unsigned char* pixels[] = {kTrayIcon_off, kTrayIcon_connecting, kTrayIcon_connected, kTrayIcon_warning};
        for (int i = 0; i < 4; ++i) trayIcons_[i] = iconFrom(pixels[i]);
        // Explorer announces a restart with this message; the icon is then added again.
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        SetTimer(hwnd_, kTrayTimer, 2000, nullptr);
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = trayIcons_[iconIndex(trayStatus_.icon)];
    copyTip(nid.szTip, widen(trayTooltip(trayStatus_)));
    Shell_NotifyIconW(NIM_DELETE, &nid);  // one left by a crashed run under our window's id
    bool added = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (added) {
        nid.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &nid);
    }
    trayShown_ = added;
}

void WinShell::removeTrayIcon() {
    if (!trayShown_) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayShown_ = false;
}

void WinShell::refreshTray() {
    auto status = host_.trayStatus();
    if (!status || !trayShown_) return;
    trayStatus_ = *status;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kTrayId;
    nid.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.hIcon = trayIcons_[iconIndex(trayStatus_.icon)];
    copyTip(nid.szTip, widen(trayTooltip(trayStatus_)));
    Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void WinShell::trayMenu() {
    if (auto status = host_.trayStatus()) trayStatus_ = *status;
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    // Right to left: items read from the right, the menu opens towards the left.
    auto add = [&](UINT id, std::string_view text) {
        const std::wstring label = widen(text);
        MENUITEMINFOW item{};
        item.cbSize = sizeof item;
        item.fMask = MIIM_ID | MIIM_STRING | MIIM_FTYPE;
        item.fType = MFT_STRING | MFT_RIGHTORDER | MFT_RIGHTJUSTIFY;
        item.wID = id;
        item.dwTypeData = const_cast<wchar_t*>(label.c_str());
        InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &item);
    };
    add(kOpenCommand, kTrayOpen);
    if (const std::string label = trayConnectLabel(trayStatus_); !label.empty()) add(kConnectCommand, label);
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    separator.fType = MFT_SEPARATOR | MFT_RIGHTORDER;
    InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &separator);
    add(kQuitCommand, kTrayQuit);
    SetMenuDefaultItem(menu, kOpenCommand, FALSE);

    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    SetForegroundWindow(hwnd_);
    const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_RIGHTALIGN | TPM_LAYOUTRTL, at.x, at.y, hwnd_,
        nullptr));
    DestroyMenu(menu);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    if (chosen) trayCommand(chosen);
}

void WinShell::trayCommand(UINT id) {
    switch (id) {
    case kOpenCommand:
        openWindow();
        break;
    case kConnectCommand:
        own_.post([this] {
            host_.trayConnectOrDisconnect();
            onUi([](WinShell& s) { s.refreshTray(); });
        });
        break;
    case kQuitCommand:
        quit();
        break;
    default:
        break;
    }
}

bool WinShell::handleTray(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    result = 0;
    if (msg == kTrayMessage) {
        if (HIWORD(lp) != kTrayId) return true;
        switch (LOWORD(lp)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
            openWindow();  // a left click opens, as the menu's first item does
            break;
        case WM_CONTEXTMENU:
            trayMenu();
            break;
        default:
            break;
        }
        return true;
    }
    if (msg == WM_COMMAND && HIWORD(wp) == 0 && LOWORD(wp) >= kOpenCommand && LOWORD(wp) <= kQuitCommand) {
        trayCommand(LOWORD(wp));
        return true;
    }
    if (msg == WM_TIMER && wp == kTrayTimer) {
        refreshTray();
        return true;
    }
    if (taskbarCreated_ && msg == taskbarCreated_) {
        addTrayIcon();
        return true;
    }
    return false;
}

void WinShell::openWindow() {
    if (!hwnd_ || quitting_) return;
    if (controller_ || creatingView_) {
        present();
        return;
    }
    // The web view comes back; the window shows when its page has loaded.
    shown_ = false;
    navigationsCompleted_ = 0;
    environmentAttempts_ = 0;
    config_.startMinimised = false;
    creatingView_ = true;
    if (auto r = createWebView(runtime_, userDataFolder_); !r) {
        creatingView_ = false;
        fail(r.error());
    }
}

void WinShell::hideToTray() {
    onUi([](WinShell& s) {
        if (!s.trayShown_) {
            s.quit();
            return;
        }
        ShowWindow(s.hwnd_, SW_HIDE);
        // Closing the controller ends the runtime's processes; answers and events for this
        // page go nowhere from now on.
        s.closeWebView();
        ++s.viewGeneration_;
        s.held_.clear();
        s.creatingView_ = false;
        s.viewReleased_ = true;
    });
}

}  // namespace zelnor::win32
