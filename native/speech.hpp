// The speech client: one POST, the audio of a data URL written to a file.
#pragma once

#include "callable.hpp"

namespace montavo {

Ref generate_tts(Call& c);

} // namespace montavo
