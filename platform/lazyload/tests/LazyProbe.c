#include "LazyProbe.h"

#include <stdarg.h>
#include <string.h>

long lazy_probe_integers(long a, long b, long c, long d, long e, long f, long g, long h) {
    return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f + 1000000 * g + 10000000 * h;
}

double lazy_probe_doubles(double a, double b, double c, double d, double e, double f, double g, double h, double i,
                          float j) {
    return a + 2 * b + 4 * c + 8 * d + 16 * e + 32 * f + 64 * g + 128 * h + 256 * i + 512 * (double)j;
}

double lazy_probe_variadic(int count, ...) {
    va_list list;
    va_start(list, count);
    double sum = 0;
    for (int k = 0; k < count; ++k) sum += (k + 1) * va_arg(list, double);
    va_end(list);
    return sum;
}

LazyProbeTriple lazy_probe_structure(long first, long step) {
    LazyProbeTriple out;
    for (int k = 0; k < 6; ++k) out.values[k] = first + k * step;
    return out;
}

long lazy_probe_mixed(int a, double b, long c, float d, const char* e, double f) {
    return a + (long)(b * 10) + c * 100 + (long)(d * 1000) + (long)strlen(e) * 10000 + (long)(f * 100000);
}

static long undone = 0;

void lazy_probe_undo(void) { ++undone; }

long lazy_probe_undo_count(void) { return undone; }
