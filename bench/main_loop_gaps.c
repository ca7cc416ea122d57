/* Preloaded into the program by bench/large_call_bench.py: a 2 ms timer on
 * the default main context that writes each gap of more than 20 ms between
 * its ticks to the file $KIVO_BENCH_GAPS, one line "<end> <gap>" with the end
 * in seconds of CLOCK_MONOTONIC and the gap in milliseconds. A gap is a time
 * the main loop ran nothing else: no drawing, no input, no bus calls.
 * Only the shell watches: the programs that start it (unshare, sh) pass both
 * variables on, and the programs it starts (the web processes) get neither. */
#define _GNU_SOURCE
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

static FILE *gaps;
static gint64 last_tick;

static gboolean tick(gpointer data)
{
    (void)data;
    const gint64 now = g_get_monotonic_time();
    if (last_tick && now - last_tick > 20000) {
        fprintf(gaps, "%.6f %.3f\n", now / 1e6, (now - last_tick) / 1e3);
        fflush(gaps);
    }
    last_tick = now;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void watch_main_loop(void)
{
    if (!g_str_has_prefix(program_invocation_short_name, "kivo-desktop"))
        return;
    const char *path = getenv("KIVO_BENCH_GAPS");
    if (path)
        gaps = fopen(path, "a");
    unsetenv("KIVO_BENCH_GAPS");
    unsetenv("LD_PRELOAD");
    if (gaps)
        g_timeout_add(2, tick, NULL);
}
