#ifndef QUORVEL_FUZZ_LOG_H
#define QUORVEL_FUZZ_LOG_H

// Switches the debug log's packages on into /dev/null, so that the log's
// formatting of what arrived is fuzzed too without filling the output.

#include <cstdint>
#include <cstdio>

#include "Log.h"

inline void FuzzLogIntoNothing(uint32_t packages)
{
    FILE* sink = fopen("/dev/null", "w");
    if (!sink)
        __builtin_trap();
    Log::SetOutput(sink);
    Log::ActivatePackage(packages);
}

#endif
