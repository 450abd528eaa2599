#pragma once
// F32 attention of many queries over many keys without a mask, one head on the calling thread.

#include <cstdint>

namespace quillo::pplx::tensor {

// Whether attend_f32_rows runs for heads of hd values on this processor (AVX-512, hd a multiple
// of 16 up to 64).
bool attend_f32_supported(int64_t hd);

// out[i] = softmax_j(scale * q[i] . k[j]) v summed over j, for `rows` query rows: q (rows, hd)
// with row stride ldq, the keys transposed kt (hd, keys) with row stride ldkt, v (keys, hd) with
// row stride ldv, out (rows, hd) with row stride ldo. The softmax runs over blocks of keys with
// a running maximum, all in F32.
void attend_f32_rows(const float* q, int64_t ldq, const float* kt, int64_t ldkt, const float* v, int64_t ldv,
                     int64_t keys, int64_t hd, float scale, float* out, int64_t ldo, int64_t rows);

}  // namespace quillo::pplx::tensor
