// run_recap: the working paths, the download, the segments file and the order of the steps.
#pragma once

#include "callable.hpp"

namespace montavo {

Ref run_recap(Call& c);

} // namespace montavo
