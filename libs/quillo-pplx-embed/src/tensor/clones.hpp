#pragma once

// Loops marked so are compiled for AVX-512, AVX2 with FMA (x86-64-v3) and the baseline, and the
// version the processor runs is picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILLO_CLONES __attribute__((target_clones("avx512f", "arch=x86-64-v3", "default")))
#else
#define QUILLO_CLONES
#endif
