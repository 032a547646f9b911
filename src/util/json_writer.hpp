// JSON text written straight into one buffer, for documents too large to build as a tree first
// (record lists on the bridge). The bytes are exactly those jsonMarshal writes for the same values
// in the same order: the same string escaping (Go's encoding/json), integers in decimal, no space.
//
// A document is walked twice by the same function: once to add up its texts' lengths (no bytes
// are looked at), then into a buffer of about that size. The buffer is allocated once in the
// usual case; when escapes make the text outgrow it, the text moves to a larger one and the old
// one is wiped first, so no partial copy of the text (which may hold secret values) is left behind
// in freed memory. The caller owns the result and wipes it when it held secrets.
//
//   std::string text = util::writeJson([&](util::JsonWriter& w) {
//     w.beginObject();
//     w.key("id");
//     w.string(id);
//     w.endObject();
//   });
//
// A long array can be written on a few threads at once with writeJsonArray (below).
//
// Thread safety: a writer belongs to one thread; `fn` must write the same thing on both passes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/parallel.hpp"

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
    if (measuring_) {
      ++len_;
      return;
    }
    if (len_ == cap_) grow(1);
    data_[len_++] = c;
  }
  void append(std::string_view s) {
    if (measuring_) {
      len_ += s.size();
      return;
    }
    if (cap_ - len_ < s.size()) grow(s.size());
    std::memcpy(data_ + len_, s.data(), s.size());
    len_ += s.size();
  }

 private:
  // Measures when `out` is null; else writes into *out, which already has its full size.
  explicit JsonWriter(std::string* out)
      : out_(out),
        data_(out != nullptr ? out->data() : nullptr),
        cap_(out != nullptr ? out->size() : 0),
        measuring_(out == nullptr) {}
  // The comma before every element of a container but its first; nothing after a member name.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.empty()) {
      if (first_.back() == 0) push_back(',');
      first_.back() = 0;
    }
  }
  // Room for `more` bytes: a larger buffer, the old one wiped.
  void grow(std::size_t more);
  // Cuts *out to the text written.
  void finish() { out_->resize(len_); }

  std::string* out_;
  char* data_;
  std::size_t cap_;
  std::size_t len_ = 0;  // while measuring: the length without escapes
  bool measuring_;
  std::vector<std::uint8_t> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;

  template <class Fn>
  friend std::string writeJson(Fn&& fn);
};

template <class Fn>
std::string writeJson(Fn&& fn) {
  JsonWriter measure(nullptr);
  fn(measure);
  // Escapes are rare in record texts; a little room keeps them from moving the text.
  std::string out(measure.len_ + measure.len_ / 32 + 64, '\0');
  JsonWriter w(&out);
  fn(w);
  w.finish();
  return out;
}

// The array [element 0, ..., element n-1], where element(w, i) writes the i-th element as one
// value. The elements are cut into runs that a few threads take in turn (util::parallelBlocks);
// each run is written into its own text, and the runs are joined in order into a buffer of the
// exact size, so the bytes are those of one writer going through the elements in turn. Once a
// run is written, done(begin, end) is called on its thread with the run's indices (to let go of
// what the elements were written from); each run's text is wiped once it is copied. `element` and
// `done` are called from several threads at once, each time for different indices, and must not
// throw.
template <class Element, class Done>
std::string writeJsonArray(std::size_t n, Element&& element, Done&& done) {
  constexpr std::size_t kRun = 256;
  const std::size_t runs = std::max<std::size_t>((n + kRun - 1) / kRun, 1);
  std::vector<std::string> texts(runs);
  parallelBlocks(runs, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t begin = r * kRun, end = std::min(n, begin + kRun);
      texts[r] = writeJson([&](JsonWriter& w) {
        w.beginArray();
        for (std::size_t i = begin; i < end; ++i) element(w, i);
        w.endArray();
      });
      done(begin, end);
    }
  });
  // Each text is "[...]"; the joined array keeps the inner parts, comma-separated.
  std::size_t size = 2;
  for (const std::string& t : texts) size += t.size() - 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  bool empty = true;
  for (std::string& t : texts) {
    if (t.size() > 2) {
      if (!empty) out.push_back(',');
      out.append(t, 1, t.size() - 2);
      empty = false;
    }
    wipe(t);
    std::string().swap(t);
  }
  out.push_back(']');
  return out;
}

template <class Element>
std::string writeJsonArray(std::size_t n, Element&& element) {
  return writeJsonArray(n, std::forward<Element>(element), [](std::size_t, std::size_t) {});
}

}  // namespace velmora::util
