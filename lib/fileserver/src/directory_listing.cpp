#include "fileserver/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "http/path.h"
#include "http/scratch.h"

namespace fileserver {
namespace {

struct Entry {
  size_t offset;  // into the names arena
  size_t length;
  bool isDirectory;
};

// A symbolic link is listed as what it is, not as what it points to.
bool isDirectoryEntry(DIR* dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

int readEntries(DIR* dir, std::string& names, std::vector<Entry>& entries) {
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) return errno;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back({names.size(), name.size(), isDirectoryEntry(dir, e)});
    names += name;
  }
}

// The names of a directory's entries, one after another, and where each
// stands; kept with the response (see http::Scratch).
struct ListingScratch {
  std::string names;
  std::vector<Entry> entries;
  void trim(http::ScratchBudget& budget) {
    budget.keep(names);
    budget.keep(entries);
  }
};

}  // namespace

void appendListingLine(std::string& body, std::string_view name, bool isDirectory) {
  // The shown name is the name with "/" added for a directory; "/" is neither
  // encoded nor escaped, and no entry name holds one, so it simply follows.
  body += "<a href=\"";
  http::appendRelativeReference(body, name);
  if (isDirectory) body += '/';
  body += "\">";
  appendEscaped(body, name);
  if (isDirectory) body += '/';
  body += "</a>\n";
}

int buildDirectoryListing(net::UniqueFd dirFd, http::Response& w) {
  DIR* dir = ::fdopendir(dirFd.get());
  if (dir == nullptr) return errno;  // dirFd closes as it goes
  dirFd.release();                   // closedir closes it now
  ListingScratch& scratch = w.scratch().get<ListingScratch>();
  std::string& names = scratch.names;
  std::vector<Entry>& entries = scratch.entries;
  names.clear();
  entries.clear();
  const int error = readEntries(dir, names, entries);
  ::closedir(dir);
  if (error != 0) return error;
  const std::string_view all(names);
  // Byte order: std::string_view compares characters as unsigned.
  std::sort(entries.begin(), entries.end(), [all](const Entry& a, const Entry& b) {
    return all.substr(a.offset, a.length) < all.substr(b.offset, b.length);
  });
  w.writeWith([&](std::string& body) {
    body += "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const Entry& e : entries) appendListingLine(body, all.substr(e.offset, e.length), e.isDirectory);
    body += "</pre>\n";
  });
  return 0;
}

}  // namespace fileserver
