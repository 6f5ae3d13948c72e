/* A host program in plain C, built against an installed libkavu and
 * libkavu_l1b. */
#include <kavu.h>
#include <kavu_l1b.h>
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
    /* The header it was built with and the libraries it loaded agree. */
    sprintf(header, "%d.%d.%d", KAVU_VERSION_MAJOR, KAVU_VERSION_MINOR, KAVU_VERSION_PATCH);
    if (strcmp(header, kavu_version()) != 0 || strcmp(header, kavu_l1b_version()) != 0) {
        fprintf(stderr, "header %s, libkavu %s, libkavu_l1b %s\n", header, kavu_version(), kavu_l1b_version());
        return 1;
    }
    printf("consumer ok, libkavu %s, libkavu_l1b %s\n", kavu_version(), kavu_l1b_version());
    return 0;
}
