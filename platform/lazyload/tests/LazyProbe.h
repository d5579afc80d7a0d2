/* Functions of every calling shape a library call can have on x86-64: integers past the six
 * argument registers, floating point in every vector register and past them, a variable argument
 * list (whose count of vector registers travels in al) and a structure returned through memory. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    long values[6];
} LazyProbeTriple;

long lazy_probe_integers(long a, long b, long c, long d, long e, long f, long g, long h);
double lazy_probe_doubles(double a, double b, double c, double d, double e, double f, double g, double h, double i,
                          float j);
double lazy_probe_variadic(int count, ...);
LazyProbeTriple lazy_probe_structure(long first, long step);
long lazy_probe_mixed(int a, double b, long c, float d, const char* e, double f);
/* A clean-up that only undoes earlier calls; the stand-ins skip it while nothing is loaded. */
void lazy_probe_undo(void);
long lazy_probe_undo_count(void);

#ifdef __cplusplus
}
#endif
