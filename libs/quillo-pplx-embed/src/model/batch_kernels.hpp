#pragma once
// Row steps of the full-attention layer over many rows, on blocks of our pool: each reads its
// input once and rounds its result once to the activation type.

#include <cstdint>

#include "model/row_kernels.hpp"

namespace quillo::pplx::kernels {

// norm_rope (row_kernels.hpp) of one head of hd values x in the activation type, written to out
// in the activation type.
void norm_rope_head(const void* x, Act act, int64_t hd, const float* w, float eps, int64_t rot, const float* cos,
                    const float* sin, void* out);

// Softmax over each of `rows` rows of n F32 scores (row stride ld), in place; with `bf16`, the
// probabilities are also written there rounded to BF16 (same row stride). Scores of -inf weigh 0.
void softmax_rows(float* s, int64_t rows, int64_t n, int64_t ld, uint16_t* bf16);

// out = o * sigmoid(gate) for n values; gate and out in the activation type, o F32.
void gate_store(const float* o, const void* gate, Act act, int64_t n, void* out);

}  // namespace quillo::pplx::kernels
