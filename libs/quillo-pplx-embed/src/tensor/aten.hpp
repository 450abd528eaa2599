#pragma once
// The one include of the tensor library (precompiled for the files that use it).
#include <ATen/ATen.h>
