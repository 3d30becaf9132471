#pragma once
// The HTML listing of a directory's entries.
#include <string>
#include <string_view>

namespace fileserver {

// Reads every entry of the open directory (taking over the descriptor, which
// is closed in every case) and writes the whole listing page into body.
// Returns 0, or the errno of the failure to read the entries, with body
// unspecified.
int buildDirectoryListing(int dirFd, std::string& body);

// One listing line for an entry: its link and its shown name (the name, "/"
// added for a directory), with the HTML escapes applied to the shown name.
void appendListingLine(std::string& body, std::string_view name, bool isDirectory);

}  // namespace fileserver
