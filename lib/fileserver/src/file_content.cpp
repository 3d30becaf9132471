#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "file_content.h"

#include "fileserver/byte_range.h"
#include "fileserver/content_type.h"
#include "http/answers.h"
#include "http/decimal.h"
#include "http/scratch.h"
#include "small_answers.h"

namespace fileserver {
namespace {

constexpr size_t kSniffLength = 512;

// The ranges of one answer and a field value, kept with the response (see
// http::Scratch).
struct RangeScratch {
  std::vector<ByteRange> ranges;
  std::string field;
  void trim(http::ScratchBudget& budget) {
    budget.keep(ranges);
    budget.keep(field);
  }
};

// The type by name, else by the first bytes. Reading with pread leaves the
// file position alone, so nothing needs to be rewound; it fails only on
// objects that cannot seek at all (a FIFO), which is what the text says.
bool chooseContentType(http::Response& w, int fd, std::string_view baseName) {
  std::string_view type = typeByExtension(baseName);
  if (type.empty()) {
    char head[kSniffLength];
    ssize_t n;
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      http::writeError(w, 500, "seeker can't seek");
      return false;
    }
    type = sniffContentType(std::string_view(head, static_cast<size_t>(n)));
  }
  w.setHeader("Content-Type", type);
  return true;
}

// Fills in status, Content-Range, Content-Type and the body parts and sets
// length to the body's length; false after an error answer.
bool answerRanges(http::Response& w, std::string_view rangeField, uint64_t size, bool head, uint64_t& length) {
  RangeScratch& scratch = w.scratch().get<RangeScratch>();
  std::vector<ByteRange>& ranges = scratch.ranges;
  std::string& field = scratch.field;
  switch (parseByteRanges(rangeField, size, ranges)) {
    case RangeResult::kInvalid:
      http::writeError(w, 416, "invalid range");
      return false;
    case RangeResult::kNoOverlap:
      field.assign("bytes */");
      http::appendDecimal(field, size);
      w.setHeader("Content-Range", field);
      http::writeError(w, 416, "invalid range: failed to overlap");
      return false;
    case RangeResult::kWholeFile:
      w.setStatus(200);
      length = size;
      if (!head) w.writeFile(0, size);
      return true;
    case RangeResult::kRanges:
      break;
  }
  w.setStatus(206);
  if (ranges.size() == 1) {
    field.clear();
    appendContentRange(field, ranges[0], size);
    w.setHeader("Content-Range", field);
    length = ranges[0].length;
    if (!head) w.writeFile(ranges[0].start, ranges[0].length);
    return true;
  }
  char boundary[kBoundaryLength];
  if (!makeBoundary(boundary)) {
    http::writeError(w, 500, "500 Internal Server Error");
    return false;
  }
  const std::string_view b(boundary, sizeof boundary);
  // The parts carry the file's own type; the answer's becomes multipart.
  field.assign(w.header("Content-Type"));
  length = writeMultipartBody(head ? nullptr : &w, ranges, field, size, b);
  field.assign("multipart/byteranges; boundary=");
  field += b;
  w.setHeader("Content-Type", field);
  return true;
}

}  // namespace

void serveFileContent(http::Response& w, const http::Request& r, http::FileRef file, uint64_t size,
                      ModTime modTime, std::string_view baseName) {
  setLastModified(w, modTime);
  const ConditionalFields fields{r.method,
                                 r.header("If-Match"),
                                 r.header("If-Unmodified-Since"),
                                 r.header("If-None-Match"),
                                 r.header("If-Modified-Since"),
                                 r.header("If-Range")};
  switch (evaluatePreconditions(fields, modTime)) {
    case Precondition::kFailed:
      w.setStatus(412);
      return;
    case Precondition::kNotModified:
      notModified(w);
      return;
    case Precondition::kProceed:
      break;
  }
  if (!chooseContentType(w, file.get(), baseName)) return;
  const std::string_view rangeField = r.header("Range");
  const bool head = r.isHead();
  uint64_t length = size;
  if (!rangeField.empty() && rangeApplies(r.method, fields.ifRange, modTime)) {
    if (!answerRanges(w, rangeField, size, head, length)) return;
  } else {
    w.setStatus(200);
    if (!head) w.writeFile(0, size);
  }
  w.setHeader("Accept-Ranges", "bytes");
  setContentLength(w, length);
  if (!head) w.attachFile(std::move(file));
}

}  // namespace fileserver
