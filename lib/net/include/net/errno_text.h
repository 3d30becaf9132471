#pragma once
// The text of a system error number as it appears in failure lines: a
// lower-case description such as "address already in use".
#include <string>

namespace net {

std::string errnoText(int err);

}  // namespace net
