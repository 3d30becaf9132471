// The process-wide content-type table: built once, at the first look-up, from
// the built-in entries and the host's MIME database; only read afterwards.
#include <new>

#include "fileserver/content_type.h"
#include "fileserver/mime_database.h"

namespace fileserver {
namespace {

ContentTypeTable buildProcessTable() {
  ContentTypeTable table;
  // A read failure keeps what was read before it; either way the host's
  // files are never read again, since this runs once per process.
  try {
    table.load(MimeDatabaseSources::host());
  } catch (const std::bad_alloc&) {
    // Out of memory while loading: keep what fitted.
  }
  return table;
}

const ContentTypeTable& processTable() {
  // Initialised exactly once; concurrent first callers wait for it.
  static const ContentTypeTable table = buildProcessTable();
  return table;
}

}  // namespace

std::string_view typeByExtension(std::string_view baseName) {
  return processTable().typeByName(baseName);
}

}  // namespace fileserver
