#pragma once
// The HTML listing of a directory's entries.
#include <string>
#include <string_view>

#include "http/response.h"
#include "net/unique_fd.h"

namespace fileserver {

// Reads every entry of the open directory (taking over the descriptor, which
// is closed in every case) and appends the whole listing page to w's body,
// built there in place. Returns 0, or the errno of the failure to read the
// entries, with w's body untouched.
int buildDirectoryListing(net::UniqueFd dirFd, http::Response& w);

// One listing line for an entry: its link and its shown name (the name, "/"
// added for a directory), with the HTML escapes applied to the shown name.
void appendListingLine(std::string& body, std::string_view name, bool isDirectory);

}  // namespace fileserver
