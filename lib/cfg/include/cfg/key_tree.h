#pragma once
// Case handling of configuration keys.
#include <string>
#include <string_view>

#include "cfg/value.h"

namespace cfg {

// Lower-cases a key: ASCII letters, plus the two non-ASCII capitals whose
// lower-case forms are ASCII letters (U+0130 -> "i", U+212A KELVIN SIGN -> "k").
// Other characters are kept; they can never make a key equal to an ASCII one.
std::string lowerKey(std::string_view key);

// Puts every member name at every depth (objects inside arrays included) in
// lower case. A name that changes replaces any member already under its
// lower-case form, so the capitalised spelling wins over the lower-case one.
void lowerKeys(Value& root);

}  // namespace cfg
