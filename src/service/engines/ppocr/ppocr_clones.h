#pragma once

// Marks a hot loop to be built three times, for AVX-512 (whose 32 registers hold a 5 x 5 window's
// weights), for AVX2 with FMA and for the baseline, and picked at load time by the processor; the
// rest of the program asks for no more than the baseline. Clang 14 cannot clone templates; its
// builds (fuzzing) are not the ones that need the speed.
#if defined(__clang__)
#define OCRDESK_VECTOR_CLONES
#else
#define OCRDESK_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
