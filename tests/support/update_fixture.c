/* A stand-in installer for the update check: writes the arguments it was started with,
   one per line, into the file its last argument names (a path with any letters). */
#include <stdio.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 1;
    FILE* f = _wfopen(argv[argc - 1], L"wb");
    if (!f) return 1;
    for (int i = 1; i < argc - 1; ++i) fprintf(f, "%ls\n", argv[i]);
    return fclose(f) == 0 ? 0 : 1;
}
