#pragma once
// The model's compute device and element type, without the tensor library.

#include <optional>
#include <string>
#include <string_view>

namespace quillo::pplx {

// `metal` is the GPU path; on machines without a Metal GPU it is served by a CPU stand-in that
// takes the same code paths (fused attention, GPU dtype rules). `cpu` is the plain CPU path.
enum class Device { Cpu, Metal };

// The model element type chosen at load. Some tensors stay F32 whatever it is.
enum class DType { F32, F16, BF16 };

std::string_view device_name(Device d);   // "cpu", "metal"
std::string_view dtype_name(DType t);     // "f32", "f16", "bf16"
std::optional<Device> parse_device(std::string_view name);
std::optional<DType> parse_dtype(std::string_view name);

}  // namespace quillo::pplx
