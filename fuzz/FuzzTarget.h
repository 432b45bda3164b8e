#pragma once

#include <cstddef>
#include <cstdint>

/*  What a harness defines: libFuzzer's entry points (LLVMFuzzerInitialize is optional), and
    optionally what the replay program calls when every input has run.
*/
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize (int* argc, char*** argv) __attribute__ ((weak));
extern "C" void fuzzTargetShutdown() __attribute__ ((weak));
