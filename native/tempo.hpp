// The sound tempo filter: one atempo filter, or a chain of them for speeds above 2.0.
#pragma once

#include "callable.hpp"

namespace montavo {

Ref build_atempo_chain(Call& c);

} // namespace montavo
