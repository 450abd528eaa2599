#pragma once

// Loops marked so are compiled for AVX-512, AVX2 with FMA (x86-64-v3) and the baseline, and the
// version the processor runs is picked at load time. A ThreadSanitizer build has the baseline
// only: the picking runs while the program is relocated, before that runtime is set up, and its
// instrumentation crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QUILLO_CLONES __attribute__((target_clones("avx512f", "arch=x86-64-v3", "default")))
#else
#define QUILLO_CLONES
#endif
