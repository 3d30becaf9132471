#pragma once
// The small answers and fields that the file handler builds in several places.
#include <string_view>

#include "fileserver/conditional.h"
#include "http/request.h"
#include "http/response.h"

namespace fileserver {

// 301 to a target relative to the request's path, the query following.
void redirect(http::Response& w, const http::Request& r, std::string_view target);

// 304: drops what would describe a body.
void notModified(http::Response& w);

void setLastModified(http::Response& w, ModTime modTime);

void setContentLength(http::Response& w, uint64_t length);

}  // namespace fileserver
