// A configuration file of any content, read and decoded into the server's
// record exactly as start-up does. Properties: a file the reader rejects
// leaves every field empty; reading is deterministic; a document that names
// "webpage_dir" once, in lower case, as a string, gives exactly that text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/types.h"
#include "cfg/json_reader.h"
#include "cfg/key_tree.h"
#include "cfg/registry.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  bool read = false;
  ConfigStructure record;
};

Outcome load(const std::string& path) {
  cfg::Registry registry;
  registry.SetConfigType("json");
  registry.SetConfigFile(path);
  Outcome out;
  out.read = registry.ReadInConfig().ok();
  (void)registry.Unmarshal(out.record, kConfigStructureFields);
  return out;
}

bool same(const ConfigStructure& a, const ConfigStructure& b) {
  return a.Domain == b.Domain && a.RouterPort == b.RouterPort && a.WebpageDir == b.WebpageDir &&
         a.WebpagePort == b.WebpagePort;
}

// The one string value of a plain, lower-case "webpage_dir", if the document
// holds no other spelling of that key and no dotted name below it.
const std::string* plainWebpageDir(const cfg::Value& root) {
  if (!root.isObject()) return nullptr;
  const cfg::Value* found = nullptr;
  for (const auto& m : root.members()) {
    const std::string lower = cfg::lowerKey(m.key);
    if (lower != "webpage_dir" && lower.rfind("webpage_dir.", 0) != 0) continue;
    if (m.key != "webpage_dir" || found != nullptr) return nullptr;
    found = &m.value;
  }
  if (found == nullptr || found->kind() != cfg::Value::Kind::String) return nullptr;
  return &found->asString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("fuzz-config", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  check(fd >= 0 && ::ftruncate(fd, 0) == 0);
  check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  const Outcome first = load(path);
  if (!first.read) {
    check(same(first.record, ConfigStructure{}));
    return 0;
  }
  const Outcome second = load(path);
  check(second.read && same(first.record, second.record));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cfg::JsonResult parsed = cfg::parseJson(text);
  check(parsed.ok());
  if (const std::string* dir = plainWebpageDir(parsed.value)) check(first.record.WebpageDir == *dir);
  return 0;
}
