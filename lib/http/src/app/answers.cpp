/*
 * Turns a response into a plain-text error answer, its text followed by a newline.
 */
#include "http/answers.h"

namespace http {

void writeError(Response& w, int status, std::string_view text, Validators validators) {
  if (validators == Validators::kRemove) {
    w.removeHeader("Cache-Control");
    w.removeHeader("Content-Encoding");
    w.removeHeader("Etag");
    w.removeHeader("Last-Modified");
  }
  // A length declared earlier would not fit this text; the engine adds the right one.
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  w.write(text);
  w.write("\n");
}

}  // namespace http
