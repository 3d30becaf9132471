#pragma once
// The content-type table: file-name extensions (leading "." included) to
// content types. It starts with the built-in entries and can be extended from
// the host's MIME database files. Once filled it is only read, so any number of
// threads may look up at once without a lock.
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fileserver {

// Where the host's MIME database lives. The first globs2 file that opens is
// read and the mime.types files are then skipped; otherwise every mime.types
// file that opens is read, in order.
struct MimeDatabaseSources {
  std::vector<std::string> globs2Files;
  std::vector<std::string> mimeTypesFiles;

  // The usual locations on this host.
  static MimeDatabaseSources host();
};

enum class MimeLoadStatus {
  kComplete,    // every file that opened was read to its end
  kReadFailed,  // a file opened but could not be read to its end; loading stopped there
};

class ContentTypeTable {
 public:
  // A line this long or longer (line feed not counted) cannot be read.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;

  // The built-in entries only.
  ContentTypeTable();

  // Extends the table from the given host files. On a read failure the entries
  // read before it stay and nothing further is read.
  MimeLoadStatus load(const MimeDatabaseSources& sources);

  // One globs2 file: earlier entries (built-in ones included) win.
  MimeLoadStatus readGlobs2(std::FILE* file);
  // One mime.types file: its entries replace earlier ones.
  MimeLoadStatus readMimeTypes(std::FILE* file);

  // The type for a base name: its extension from the last "." on, looked up as
  // written and then in lower case. Empty when there is none.
  std::string_view typeByName(std::string_view baseName) const;
  std::string_view typeByExtension(std::string_view extension) const;

  std::size_t size() const { return types_.size(); }
  template <typename F>
  void forEach(F&& f) const {
    for (const auto& [ext, type] : types_) f(std::string_view(ext), std::string_view(type));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void addHostType(std::string_view extension, std::string_view type, bool replace);
  std::string_view find(std::string_view extension) const;

  Map types_;
  std::size_t longestKey_ = 0;  // lower-case look-ups of longer extensions cannot match
};

}  // namespace fileserver
