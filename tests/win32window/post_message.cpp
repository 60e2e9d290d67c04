// Posts one window message, as the notification area or Explorer would:
//   post_message <hwnd> <message | registered name> <wparam> <lparam>   (numbers in decimal)
#include <windows.h>

#include <cwchar>
#include <string_view>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    HWND target = reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::wcstoull(argv[1], nullptr, 10)));
    const bool named = argv[2][0] < L'0' || argv[2][0] > L'9';
    const UINT message = named ? RegisterWindowMessageW(argv[2]) : static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
    const WPARAM wp = static_cast<WPARAM>(std::wcstoull(argv[3], nullptr, 10));
    const LPARAM lp = static_cast<LPARAM>(std::wcstoll(argv[4], nullptr, 10));
    return PostMessageW(target, message, wp, lp) ? 0 : 1;
}
