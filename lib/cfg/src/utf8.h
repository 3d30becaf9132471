#pragma once
// UTF-8 helpers for the JSON reader.
#include <string>
#include <string_view>

namespace cfg {

inline constexpr unsigned kReplacement = 0xfffd;

void appendCodePoint(std::string& out, unsigned code);

// Appends `bytes`, each ill-formed subsequence (Unicode's maximal subpart)
// replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view bytes);

}  // namespace cfg
