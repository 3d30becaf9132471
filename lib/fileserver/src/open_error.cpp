/*
 * Maps an open's error code to an answer: ENOENT is 404, EACCES or EPERM 403, any other code 500.
 */
#include "fileserver/open_error.h"

#include <cerrno>

namespace fileserver {

ErrorAnswer answerForOpenError(int error) {
  switch (error) {
    case ENOENT:
      return {404, "404 page not found"};
    case EACCES:
    case EPERM:
      return {403, "403 Forbidden"};
    default:
      return {500, "500 Internal Server Error"};
  }
}

}  // namespace fileserver
