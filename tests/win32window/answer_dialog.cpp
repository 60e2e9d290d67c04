// Answers the shell's runtime dialog the way a user would: waits for the message box
// with the given title, prints its text, and presses the given button (yes or no).
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: answer_dialog <title> <yes|no>\n");
        return 2;
    }
    const int button = std::wstring(argv[2]) == L"yes" ? IDYES : IDNO;
    for (int i = 0; i < 600; ++i) {
        if (HWND box = FindWindowW(L"#32770", argv[1])) {
            wchar_t text[2048]{};
            GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the message's static text
            const LONG ex = GetWindowLongW(box, GWL_EXSTYLE);
            char utf8[8192]{};
            WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
            std::printf("{\"rtl\":%s,\"text\":\"", (ex & WS_EX_RTLREADING) || (ex & WS_EX_LAYOUTRTL) ? "true" : "false");
            for (const char* p = utf8; *p; ++p) {
                if (*p == '"' || *p == '\\') std::printf("\\%c", *p);
                else if (*p == '\n') std::printf("\\n");
                else if (*p == '\r') std::printf("\\r");
                else std::putchar(*p);
            }
            std::printf("\"}\n");
            std::fflush(stdout);
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
            return 0;
        }
        Sleep(100);
    }
    std::fprintf(stderr, "no dialog appeared\n");
    return 1;
}
