#pragma once
// A file's content answer, step by step: validators, preconditions, content
// type, ranges, body.
#include <cstdint>
#include <string_view>

#include "fileserver/conditional.h"
#include "http/request.h"
#include "http/file_ref.h"
#include "http/response.h"

namespace fileserver {

// file is attached to w when a body is to be sent.
void serveFileContent(http::Response& w, const http::Request& r, http::FileRef file, uint64_t size,
                      ModTime modTime, std::string_view baseName);

}  // namespace fileserver
