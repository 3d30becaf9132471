#pragma once
// The answer a handler builds: a status, header fields and a body made of
// byte runs and ranges of one attached file, and the scratch space the handler
// builds it with. The server reuses its responses and their storage, so
// building an answer allocates nothing once warmed up. The server adds
// "Date", the framing ("Content-Length", computed from the body unless the
// handler set it) and "Connection".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/file_ref.h"
#include "http/scratch.h"

namespace http {

struct BodyPart {
  bool fromFile = false;
  uint64_t offset = 0;  // into the byte store, or into the attached file
  uint64_t length = 0;
};

class Response {
 public:
  // Forgets the previous answer, keeping of its storage for the next one
  // what fits in kScratchKeptBytes (see Scratch), or in what is left of the
  // budget of whoever owns the response with storage of its own.
  void reset();
  void reset(ScratchBudget& budget);

  void setStatus(int code) { status_ = code; }
  int status() const { return status_; }

  // Header fields: names compared without regard to case; set replaces.
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  size_t headerCount() const { return count_; }
  std::string_view headerName(size_t i) const { return fields_[i].name; }
  std::string_view headerValue(size_t i) const { return fields_[i].value; }

  // Body: bytes are copied into the response; file ranges refer to the file
  // attached with attachFile, which the response closes when it is reset.
  void write(std::string_view bytes);
  // Lets fill append body bytes straight to the response's byte store (a
  // std::string&), for a body built piece by piece without a copy.
  template <class Fill>
  void writeWith(Fill&& fill) {
    const size_t before = bytes_.size();
    fill(bytes_);
    recordBytes(before);
  }
  // Forgets the body written so far (the attached file stays).
  void clearBody();
  void writeFile(uint64_t offset, uint64_t length);
  void attachFile(FileRef file) { file_ = std::move(file); }
  int file() const { return file_.get(); }

  std::span<const BodyPart> body() const { return {parts_.data(), partCount_}; }
  std::string_view bytes(const BodyPart& part) const {
    return std::string_view(bytes_).substr(part.offset, part.length);
  }
  uint64_t bodyLength() const { return bodyLength_; }

  Scratch& scratch() { return scratch_; }

 private:
  struct Field {
    std::string name;
    std::string value;
  };
  int status_ = 200;
  std::vector<Field> fields_;
  size_t count_ = 0;
  bool longValue_ = false;  // a field value that reset must weigh may be among them
  std::string bytes_;
  std::vector<BodyPart> parts_;
  size_t partCount_ = 0;
  uint64_t bodyLength_ = 0;
  FileRef file_;
  Scratch scratch_;

  BodyPart& nextPart();
  void recordBytes(size_t from);  // bytes_[from, end) become the body's next bytes
};

}  // namespace http
