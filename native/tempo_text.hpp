// The atempo chain as plain text, shared by the compatibility module and the engine.
#pragma once

#include <string>

namespace montavo {

// The compatibility rule: one filter up to 2.0 (the speed's repr, whatever it is), otherwise
// "atempo=2.0" stages and a last factor with four decimals. Throws std::domain_error for +inf,
// which halving never brings down to 2.0.
std::string atempo_chain(double speed);

// Every finite positive speed: below 0.5 the chain uses "atempo=0.5" stages and then the rest,
// since one atempo filter refuses factors under 0.5. Throws std::domain_error otherwise.
std::string atempo_chain_any(double speed);

} // namespace montavo
