#pragma once

#include <cstdio>
#include <cstdlib>

/*  An invariant of the code under test. A broken one aborts, so that libFuzzer keeps the
    input that broke it and a replay fails.
*/
#define FUZZ_CHECK(condition, message)                                                         \
    do                                                                                          \
    {                                                                                           \
        if (! (condition))                                                                      \
        {                                                                                       \
            std::fprintf (stderr, "%s:%d: invariant broken: %s (%s)\n",                         \
                          __FILE__, __LINE__, message, #condition);                             \
            std::abort();                                                                       \
        }                                                                                       \
    } while (false)
