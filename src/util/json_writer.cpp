/*
 * Implements a JSON writer that either adds up lengths or fills a buffer, and the container that
 * holds finished text in pieces. Value methods call beforeValue first, which decides on the comma
 * from first_ and afterKey_, so begin and end calls must pair up and a key needs its value next.
 */
#include "util/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <ostream>

#include "util/bytes.hpp"
#include "util/detail/json_escape.hpp"

namespace velmora::util {

void JsonWriter::grow(std::size_t more) {
  // Created at full size, not just reserved, because the writer stores through data_ up to cap_.
  std::string bigger(std::max(2 * cap_, len_ + more), '\0');
  std::memcpy(bigger.data(), data_, len_);
  wipe(data_, len_);
  out_->swap(bigger);
  // data_ still points into the storage that bigger now frees, so both cached values are read
  // again.
  data_ = out_->data();
  cap_ = out_->size();
}

JsonText::JsonText(std::string&& whole) {
  pieces_.emplace_back();
  moveWiping(pieces_.back(), whole);
}

JsonText& JsonText::operator=(JsonText&& o) noexcept {
  if (this != &o) {
    // Wiping comes first, since the vector assignment would free the old pieces with their text
    // intact.
    wipeAll();
    pieces_ = std::move(o.pieces_);
    o.pieces_.clear();
  }
  return *this;
}

void JsonText::wipeAll() noexcept {
  for (std::string& p : pieces_) wipe(p);
  pieces_.clear();
}

std::size_t JsonText::size() const {
  std::size_t n = 0;
  for (const std::string& p : pieces_) n += p.size();
  return n;
}

std::string JsonText::str() const {
  std::string out;
  out.reserve(size());
  for (const std::string& p : pieces_) out += p;
  return out;
}

bool operator==(const JsonText& a, std::string_view b) {
  // Equal totals guarantee that remove_prefix below never takes more than b has left.
  if (a.size() != b.size()) return false;
  for (const std::string& p : a.pieces_) {
    if (b.substr(0, p.size()) != p) return false;
    b.remove_prefix(p.size());
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const JsonText& t) {
  for (const std::string& p : t.pieces_) os << p;
  return os;
}

void JsonWriter::beginObject() {
  beforeValue();
  push_back('{');
  first_.push_back(1);
}

void JsonWriter::endObject() {
  // This uncovers the enclosing container's flag, already cleared by beginObject, so the next
  // sibling gets a comma.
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
  // Set only after the name is written, because string would otherwise consume it and leave out
  // the comma before the name.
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
  // The longest value, -9223372036854775808, takes 20 characters.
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
