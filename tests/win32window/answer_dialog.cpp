// Starts a program and answers its runtime dialog the way a user would: waits for a
// message box with the given title that belongs to that program, writes the box's text
// to a report file (JSON), presses the given button, and ends with the program's exit
// status. The program's standard handles are this one's.
//   answer_dialog <title> <yes|no|later> <report file> <program> [arguments...]
// "later" waits (up to a minute) for a file answer.txt beside the report, holding yes or
// no, before pressing: a dialog that stays up while a test does something else.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Search {
    DWORD pid;
    const wchar_t* title;
    HWND found = nullptr;
};

BOOL CALLBACK visit(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<Search*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64]{}, title[256]{};
    GetClassNameW(w, cls, 64);
    GetWindowTextW(w, title, 256);
    if (pid == s->pid && std::wstring(cls) == L"#32770" && std::wstring(title) == s->title) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK longestStatic(HWND w, LPARAM p) {
    auto* best = reinterpret_cast<wchar_t*>(p);
    wchar_t cls[64]{}, text[2048]{};
    GetClassNameW(w, cls, 64);
    if (_wcsicmp(cls, L"Static") == 0 && GetWindowTextW(w, text, 2048) > static_cast<int>(wcslen(best)))
        wcscpy(best, text);
    return TRUE;
}

std::wstring quote(const std::wstring& a) { return L"\"" + a + L"\""; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: answer_dialog <title> <yes|no|later> <report> <program> [arguments...]\n");
        return 2;
    }
    int button = std::wstring(argv[2]) == L"yes" ? IDYES : IDNO;
    const bool later = std::wstring(argv[2]) == L"later";
    std::wstring command = quote(argv[4]);
    for (int i = 5; i < argc; ++i) command += L" " + quote(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[4], command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 3;
    Search search{pi.dwProcessId, argv[1]};
    for (int i = 0; i < 600 && !search.found; ++i) {
        if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
        EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
    }
    if (search.found) {
        // The box can be found before its text control holds the message; the message is its
        // longest static text, whatever id the system gave that control.
        wchar_t text[2048]{};
        for (int i = 0; i < 100 && !text[0]; ++i) {
            if (i) Sleep(50);
            EnumChildWindows(search.found, longestStatic, reinterpret_cast<LPARAM>(text));
        }
        char utf8[8192]{};
        WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
        std::string json = "{\"text\":\"";
        for (const char* p = utf8; *p; ++p) {
            if (*p == '"' || *p == '\\') json += '\\', json += *p;
            else if (*p == '\n') json += "\\n";
            else if (*p == '\r') json += "\\r";
            else json += *p;
        }
        json += "\"}";
        if (FILE* f = _wfopen(argv[3], L"wb")) {
            std::fwrite(json.data(), 1, json.size(), f);
            std::fclose(f);
        }
        if (later) {
            std::wstring answer = argv[3];
            answer = answer.substr(0, answer.find_last_of(L"\\/") + 1) + L"answer.txt";
            for (int i = 0; i < 600; ++i) {
                if (FILE* f = _wfopen(answer.c_str(), L"rb")) {
                    char word[8]{};
                    std::fread(word, 1, sizeof word - 1, f);
                    std::fclose(f);
                    button = std::string(word).starts_with("yes") ? IDYES : IDNO;
                    break;
                }
                Sleep(100);
            }
        }
        PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    return static_cast<int>(code);
}
