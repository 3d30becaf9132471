#pragma once
// The error answer that each failure of opening a name, or of reading its
// status, earns.
#include <string_view>

#include "fileserver/open_file.h"

namespace fileserver {

struct ErrorAnswer {
  int status;
  std::string_view text;
};

// error: an errno value, or kUnsafeName (see open_file.h).
ErrorAnswer answerForOpenError(int error);

}  // namespace fileserver
