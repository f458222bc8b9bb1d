// The download client: a job request, progress polls, then wget fetches the finished file.
#pragma once

#include "callable.hpp"

namespace montavo {

Ref download_video(Call& c);

} // namespace montavo
