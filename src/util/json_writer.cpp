#include "util/json_writer.hpp"

#include <charconv>

#include "util/detail/json_escape.hpp"

namespace velmora::util {

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) push_back(',');
  first_.back() = false;
}

void JsonWriter::beginObject() {
  beforeValue();
  push_back('{');
  first_.push_back(true);
}

void JsonWriter::endObject() {
  first_.pop_back();
  push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  push_back('[');
  first_.push_back(true);
}

void JsonWriter::endArray() {
  first_.pop_back();
  push_back(']');
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  detail::writeJsonString(*this, name);
  push_back(':');
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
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
