#include "util/json_writer.hpp"

#include <algorithm>
#include <charconv>

#include "util/bytes.hpp"
#include "util/detail/json_escape.hpp"

namespace velmora::util {

void JsonWriter::grow(std::size_t more) {
  std::string bigger(std::max(2 * cap_, len_ + more), '\0');
  std::memcpy(bigger.data(), data_, len_);
  wipe(data_, len_);
  out_->swap(bigger);
  data_ = out_->data();
  cap_ = out_->size();
}

void JsonWriter::beginObject() {
  beforeValue();
  push_back('{');
  first_.push_back(1);
}

void JsonWriter::endObject() {
  first_.pop_back();
  push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  push_back('[');
  first_.push_back(1);
}

void JsonWriter::endArray() {
  first_.pop_back();
  push_back(']');
}

void JsonWriter::key(std::string_view name) {
  string(name);
  push_back(':');
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  // Measuring looks at lengths only: the bytes are read once, when they are written.
  if (measuring_)
    len_ += s.size() + 2;
  else
    detail::writeJsonString(*this, s);
}

void JsonWriter::boolean(bool b) {
  beforeValue();
  append(b ? "true" : "false");
}

void JsonWriter::integer(std::int64_t n) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::unsignedInteger(std::uint64_t n) {
  beforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void JsonWriter::null() {
  beforeValue();
  append("null");
}

}  // namespace velmora::util
