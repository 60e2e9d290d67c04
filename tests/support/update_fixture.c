/* A stand-in installer for the update check: writes the arguments it was started with,
   one per line, into the file its last argument names. */
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    FILE* f = fopen(argv[argc - 1], "w");
    if (!f) return 1;
    for (int i = 1; i < argc - 1; ++i) fprintf(f, "%s\n", argv[i]);
    return fclose(f) == 0 ? 0 : 1;
}
