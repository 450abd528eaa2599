#include "quillo/version/version.hpp"
