/* A host program in plain C, built against an installed libkavu. */
#include <kavu.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int y, m, d;
    char header[32];
    caldat(julday(2000, 1, 1), &y, &m, &d);
    if (julday(2000, 1, 1) != 2451545 || y != 2000 || m != 1 || d != 1) {
        fprintf(stderr, "unexpected calendar result\n");
        return 1;
    }
    /* The header it was built with and the library it loaded agree. */
    sprintf(header, "%d.%d.%d", KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR, KAVU_VERSION_PATCH);
    if (strcmp(header, kavu_version()) != 0) {
        fprintf(stderr, "header %s, library %s\n", header, kavu_version());
        return 1;
    }
    printf("consumer ok, libkavu %s\n", kavu_version());
    return 0;
}
