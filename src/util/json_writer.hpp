// JSON text written straight into one buffer, for documents too large to build as a tree first
// (record lists on the bridge). The bytes are exactly those jsonMarshal writes for the same values
// in the same order: the same string escaping (Go's encoding/json), integers in decimal, no space.
//
// A document is written twice by the same function: once to measure it, then into a buffer of
// exactly that size, so the buffer is never reallocated and no partial copy of the text (which may
// hold secret values) is left behind in freed memory. The caller owns the result and wipes it when
// it held secrets.
//
//   std::string text = util::writeJson([&](util::JsonWriter& w) {
//     w.beginObject();
//     w.key("id");
//     w.string(id);
//     w.endObject();
//   });
//
// Thread safety: a writer belongs to one thread; `fn` must write the same thing on both passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

class JsonWriter {
 public:
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // A member name; the next value written is its value.
  void key(std::string_view name);
  void string(std::string_view s);
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsignedInteger(std::uint64_t n);
  void null();

  // The byte sink the escaper writes through.
  void push_back(char c) {
    if (out_ != nullptr) out_->push_back(c);
    ++size_;
  }
  void append(std::string_view s) {
    if (out_ != nullptr) out_->append(s);
    size_ += s.size();
  }

 private:
  explicit JsonWriter(std::string* out) : out_(out) {}
  // The comma before every element of a container but its first; nothing after a member name.
  void beforeValue();

  std::string* out_;  // null while measuring
  std::size_t size_ = 0;
  std::vector<bool> first_;  // one per open container
  bool afterKey_ = false;

  template <class Fn>
  friend std::string writeJson(Fn&& fn);
};

template <class Fn>
std::string writeJson(Fn&& fn) {
  JsonWriter measure(nullptr);
  fn(measure);
  std::string out;
  out.reserve(measure.size_);
  JsonWriter w(&out);
  fn(w);
  return out;
}

}  // namespace velmora::util
