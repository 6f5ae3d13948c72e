/* A host program in plain C, built against an installed libkavu. */
#include <kavu.h>
#include <stdio.h>

int main(void) {
    int y, m, d;
    caldat(julday(2000, 1, 1), &y, &m, &d);
    if (julday(2000, 1, 1) != 2451545 || y != 2000 || m != 1 || d != 1) {
        fprintf(stderr, "unexpected calendar result\n");
        return 1;
    }
    puts("consumer ok");
    return 0;
}
