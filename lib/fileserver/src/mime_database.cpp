/*
 * Builds the extension-to-content-type table used to name served files. The built-in entries come
 * first. load() then adds the host's database, either from the first globs2 file that opens or
 * from each mime.types file in turn, reading through LineReader so that no line of kMaxLineLength
 * bytes or more is held. Look-ups try the extension as given, then its ASCII lower-case form.
 */
#include "fileserver/mime_database.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "line_reader.h"

namespace fileserver {
namespace {

// Keys carry the leading dot, as typeByName passes them; the constructor copies them in and sets
// longestKey_ from them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBuiltIn{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

constexpr std::string_view kUtf8Charset = "; charset=utf-8";

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// Whether one of the type's parameters (after a ";") is named charset.
bool hasCharsetParameter(std::string_view type) {
  // Each pass drops everything up to the next ';' and checks that parameter's name before any '='.
  // For example, "text/html; Charset = x" yields " Charset ", which is trimmed and matched
  // case-blind.
  for (auto semi = type.find(';'); semi != std::string_view::npos; semi = type.find(';')) {
    type.remove_prefix(semi + 1);
    std::string_view param = type.substr(0, type.find(';'));
    if (equalsIgnoreCase(trim(param.substr(0, param.find('='))), "charset")) return true;
  }
  return false;
}

// The next run of non-space bytes; empty at the end of the line.
std::string_view nextWord(std::string_view& rest) {
  std::size_t b = 0;
  while (b < rest.size() && isSpace(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !isSpace(rest[e])) ++e;
  std::string_view word = rest.substr(b, e - b);
  rest.remove_prefix(e);
  return word;
}

// "weight:type:pattern[:flags...]" where pattern is "*.ext" and ext holds no
// further glob syntax; gives the extension (".ext") and the type.
bool parseGlobs2Line(std::string_view line, std::string_view& ext, std::string_view& type) {
  // Example: "50:text/css:*.css" gives type "text/css" and ext ".css". "50:x/y:*.[ch]" is refused
  // by the glob check, and patterns shorter than "*.x" or not starting with "*." are skipped.
  auto c1 = line.find(':');
  if (c1 == 0 || c1 == std::string_view::npos || line.front() == '#') return false;
  auto c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return false;
  type = line.substr(c1 + 1, c2 - c1 - 1);
  std::string_view pattern = line.substr(c2 + 1);
  pattern = pattern.substr(0, pattern.find(':'));
  if (pattern.size() < 3 || !pattern.starts_with("*.")) return false;
  ext = pattern.substr(1);
  return ext.find_first_of("?*[") == std::string_view::npos;
}

}  // namespace

// Hashing through string_view gives a stored std::string key and a looked-up view of the same
// bytes the same hash.
std::size_t ContentTypeTable::Hash::operator()(std::string_view s) const noexcept {
  return std::hash<std::string_view>{}(s);
}

MimeDatabaseSources MimeDatabaseSources::host() {
  return {{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
          {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
           "/etc/httpd/conf/mime.types"}};
}

ContentTypeTable::ContentTypeTable() {
  for (const auto& [ext, type] : kBuiltIn) {
    types_.emplace(ext, type);
    if (ext.size() > longestKey_) longestKey_ = ext.size();
  }
}

void ContentTypeTable::addHostType(std::string_view extension, std::string_view type, bool replace) {
  auto it = types_.find(extension);
  // replace settles duplicates. globs2 passes false, so built-ins and earlier lines stay.
  // mime.types passes true, so the later line wins, and only new keys can lengthen longestKey_.
  if (it != types_.end() && !replace) return;
  std::string value(type);
  // Example: "text/plain" is stored as "text/plain; charset=utf-8", while "text/plain;
  // charset=us-ascii" stays as given.
  if (type.starts_with("text/") && !hasCharsetParameter(type)) value += kUtf8Charset;
  if (it != types_.end()) {
    it->second = std::move(value);
    return;
  }
  types_.emplace(std::string(extension), std::move(value));
  if (extension.size() > longestKey_) longestKey_ = extension.size();
}

MimeLoadStatus ContentTypeTable::readGlobs2(std::FILE* file) {
  LineReader reader(file, kMaxLineLength);
  std::string_view line;
  LineReader::Status status;
  while ((status = reader.next(line)) == LineReader::Status::kLine) {
    std::string_view ext, type;
    if (parseGlobs2Line(line, ext, type)) addHostType(ext, type, false);
  }
  // An over-long line or a read error ends the scan, but entries added before it stay in the
  // table.
  return status == LineReader::Status::kEnd ? MimeLoadStatus::kComplete : MimeLoadStatus::kReadFailed;
}

MimeLoadStatus ContentTypeTable::readMimeTypes(std::FILE* file) {
  LineReader reader(file, kMaxLineLength);
  std::string ext;
  std::string_view line;
  LineReader::Status status;
  while ((status = reader.next(line)) == LineReader::Status::kLine) {
    std::string_view type = nextWord(line);
    // Blank lines and lines whose first word starts with '#' are skipped; a type with no
    // extensions after it adds nothing.
    if (type.empty() || type.front() == '#') continue;
    // Each further word, up to a trailing '#' comment, becomes ".word"; ext is reused across
    // words.
    for (std::string_view word = nextWord(line); !word.empty() && word.front() != '#';
         word = nextWord(line)) {
      ext.assign(1, '.');
      ext += word;
      addHostType(ext, type, true);
    }
  }
  return status == LineReader::Status::kEnd ? MimeLoadStatus::kComplete : MimeLoadStatus::kReadFailed;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The "e" mode asks for close-on-exec on glibc; a file that fails to open gives a null pointer and
// is passed over.
FilePtr openForReading(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "re")); }

}  // namespace

MimeLoadStatus ContentTypeTable::load(const MimeDatabaseSources& sources) {
  for (const auto& path : sources.globs2Files) {
    // The first globs2 file that opens is the whole host database: its status is returned and no
    // mime.types file is read.
    if (FilePtr f = openForReading(path)) return readGlobs2(f.get());
  }
  for (const auto& path : sources.mimeTypesFiles) {
    FilePtr f = openForReading(path);
    // Each mime.types file that opens is read in order, later ones overriding earlier ones; if
    // none opens, only the built-ins remain and the result is still kComplete.
    if (f && readMimeTypes(f.get()) == MimeLoadStatus::kReadFailed) return MimeLoadStatus::kReadFailed;
  }
  return MimeLoadStatus::kComplete;
}

std::string_view ContentTypeTable::find(std::string_view extension) const {
  auto it = types_.find(extension);
  return it == types_.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view ContentTypeTable::typeByExtension(std::string_view extension) const {
  if (auto type = find(extension); !type.empty()) return type;
  // The lower-case copy lives on the stack: look-ups sit on the request path.
  // File names are at most 255 bytes, so a longer extension is not a real one.
  std::array<char, 256> buf;
  if (extension.size() > longestKey_ || extension.size() > buf.size()) return {};
  bool changed = false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    buf[i] = lowerAscii(extension[i]);
    changed |= buf[i] != extension[i];
  }
  // Example: ".PNG" misses, lowers to ".png" and finds image/png. An already lower-case miss like
  // ".xyz" is not searched twice.
  if (!changed) return {};
  return find(std::string_view(buf.data(), extension.size()));
}

std::string_view ContentTypeTable::typeByName(std::string_view baseName) const {
  // Only the part from the last dot counts: "a.tar.gz" looks up ".gz", and a name without a dot
  // has no type.
  auto dot = baseName.rfind('.');
  if (dot == std::string_view::npos) return {};
  return typeByExtension(baseName.substr(dot));
}

}  // namespace fileserver
