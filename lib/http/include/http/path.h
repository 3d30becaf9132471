#pragma once
// Path rules shared by the router and the file handler.
#include <string>
#include <string_view>

namespace http {

// Lexical cleaning of a "/"-separated path: runs of "/" become one, "."
// elements go, ".." removes the element before it (never climbing above a
// leading "/"), no trailing "/" but for "/" itself; empty becomes "." (or "/"
// for a rooted path). An already clean path is returned as the same view;
// otherwise the result is built in scratch and a view of it returned.
std::string_view cleanPath(std::string_view path, std::string& scratch);
std::string cleanPath(std::string_view path);

// URL path encoding: letters, digits and -._~$&+,/:;=@ stay; every other byte
// becomes %XX (upper-case hex). "*" alone stays "*".
void appendPathEncoded(std::string& out, std::string_view path);
std::string pathEncoded(std::string_view path);

// The encoding used as a relative reference: "./" goes in front when the part
// before the first "/" holds a ":", so it cannot be read as a scheme.
void appendRelativeReference(std::string& out, std::string_view path);

}  // namespace http
