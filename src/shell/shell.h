#pragma once
// What the application needs from the window shell. Every operation may be called
// from any thread; implementations post window work to the UI thread.
#include <filesystem>
#include <string>
#include <string_view>

namespace zelnor {

class Shell {
public:
    virtual ~Shell() = default;
    virtual void minimise() = 0;
    virtual void restore() = 0;          // leave the minimised or maximised state
    virtual void show() = 0;             // show and bring to the front with the keyboard focus
    virtual void toggleMaximise() = 0;
    virtual void setAlwaysOnTop(bool on) = 0;
    virtual void quit() = 0;             // quits the application (the core stops)
    virtual void openUrl(const std::string& url) = 0;  // in the default browser
    // Shows a folder of our own making in the file manager.
    virtual void openFolder(const std::filesystem::path&) {}
    // The web engine and its version, "" when not known.
    virtual std::string webEngineVersion() { return {}; }
    // Delivers a named event to the page; argsJson is a JSON array of its arguments.
    virtual void emit(std::string_view event, std::string argsJson) = 0;
    // Starts this program again with administrator rights and the same arguments, then
    // quits; false (and nothing changes) where that is not possible or was declined.
    virtual bool restartElevated() { return false; }
    // A tray icon is on screen, so the window can go without the application quitting.
    virtual bool trayShown() { return false; }
    // Releases the window and its web view; the tray icon stays. Quits where no tray is shown.
    virtual void hideToTray() { quit(); }
};

}  // namespace zelnor
