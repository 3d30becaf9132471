#include "http/response.h"

#include "http/request.h"

namespace http {
namespace {

// Handlers set a few fields of their own choosing; only a value longer than
// this (one that echoes the request, such as a Location) can make them hold
// more than a few hundred bytes, so only then are their values weighed.
constexpr size_t kShortValue = 256;

}  // namespace

void Response::reset() {
  ScratchBudget budget;
  reset(budget);
}

void Response::reset(ScratchBudget& budget) {
  status_ = 200;
  if (longValue_) {
    for (Field& f : fields_) budget.keep(f.value);
    longValue_ = false;
  }
  count_ = 0;
  bytes_.clear();
  budget.keep(bytes_);
  budget.keep(parts_);
  partCount_ = 0;
  bodyLength_ = 0;
  file_.reset();
  scratch_.trim(budget);
}

void Response::clearBody() {
  bytes_.clear();
  partCount_ = 0;
  bodyLength_ = 0;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  longValue_ = longValue_ || value.size() > kShortValue;
  for (size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(fields_[i].name, name)) {
      fields_[i].value.assign(value);
      return;
    }
  }
  if (count_ == fields_.size()) fields_.emplace_back();
  fields_[count_].name.assign(name);
  fields_[count_].value.assign(value);
  ++count_;
}

void Response::removeHeader(std::string_view name) {
  for (size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(fields_[i].name, name)) {
      // Keep the order of the others; swapping moves no characters.
      for (size_t j = i + 1; j < count_; ++j) std::swap(fields_[j - 1], fields_[j]);
      --count_;
      return;
    }
  }
}

std::string_view Response::header(std::string_view name) const {
  for (size_t i = 0; i < count_; ++i)
    if (equalsIgnoreCase(fields_[i].name, name)) return fields_[i].value;
  return {};
}

bool Response::hasHeader(std::string_view name) const {
  for (size_t i = 0; i < count_; ++i)
    if (equalsIgnoreCase(fields_[i].name, name)) return true;
  return false;
}

BodyPart& Response::nextPart() {
  if (partCount_ == parts_.size()) parts_.emplace_back();
  return parts_[partCount_++];
}

void Response::write(std::string_view data) {
  const size_t before = bytes_.size();
  bytes_.append(data);
  recordBytes(before);
}

void Response::recordBytes(size_t from) {
  const size_t added = bytes_.size() - from;
  if (added == 0) return;
  if (partCount_ > 0 && !parts_[partCount_ - 1].fromFile) {
    parts_[partCount_ - 1].length += added;  // runs stay contiguous in the store
  } else {
    BodyPart& part = nextPart();
    part.fromFile = false;
    part.offset = from;
    part.length = added;
  }
  bodyLength_ += added;
}

void Response::writeFile(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  BodyPart& part = nextPart();
  part.fromFile = true;
  part.offset = offset;
  part.length = length;
  bodyLength_ += length;
}

}  // namespace http
