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
// A long array can be written on a few threads at once with writeJsonArray (below), which hands
// back the text as the pieces the threads wrote (JsonText), never joined into one more copy.
//
// Thread safety: a writer belongs to one thread; `fn` must write the same thing on both passes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iosfwd>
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
  // Measures when `out` is null; else writes into *out, which already has its full size, from
  // byte `at` on.
  explicit JsonWriter(std::string* out, std::size_t at = 0)
      : out_(out),
        data_(out != nullptr ? out->data() : nullptr),
        cap_(out != nullptr ? out->size() : 0),
        len_(out != nullptr ? at : 0),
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
  std::size_t len_;  // while measuring: the length without escapes
  bool measuring_;
  std::vector<std::uint8_t> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;

  template <class Fn>
  friend std::string writeJson(Fn&& fn);
  template <class Fn>
  friend void appendJson(std::string& out, Fn&& fn);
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

// Appends what fn writes to `out`, which may already hold written text, for many small documents
// written one after another into one buffer. When `out` must grow, its old storage is wiped before
// it is freed, as a writer's own growth does.
template <class Fn>
void appendJson(std::string& out, Fn&& fn) {
  JsonWriter measure(nullptr);
  fn(measure);
  const std::size_t at = out.size();
  const std::size_t room = at + measure.len_ + measure.len_ / 32 + 16;
  if (room > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(room, 2 * out.capacity()));
    bigger.append(out);
    wipe(out);
    out.swap(bigger);
  }
  out.resize(room);
  JsonWriter w(&out, at);
  fn(w);
  w.finish();
}

// JSON text held as the pieces it was written in, in order: a long reply is sent piece by piece
// from where its threads wrote it, never first joined into one more copy. The pieces may hold
// secret values: they are wiped when the text is destroyed or assigned over. Move-only.
class JsonText {
 public:
  JsonText() = default;
  // One piece, taken from `whole`; a short string, which a move copies, is wiped where it was.
  JsonText(std::string&& whole);  // NOLINT: a written text is a JsonText
  explicit JsonText(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  JsonText(JsonText&& o) noexcept = default;
  JsonText& operator=(JsonText&& o) noexcept;
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;
  ~JsonText() { wipeAll(); }

  [[nodiscard]] const std::vector<std::string>& pieces() const { return pieces_; }
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }
  // The pieces joined, for a consumer that needs one buffer; the caller wipes it when the text
  // held secrets.
  [[nodiscard]] std::string str() const;
  friend bool operator==(const JsonText& a, std::string_view b);
  // For test failure messages.
  friend std::ostream& operator<<(std::ostream& os, const JsonText& t);

 private:
  void wipeAll() noexcept;
  std::vector<std::string> pieces_;
};

// The array [element 0, ..., element n-1], where element(w, i) writes the i-th element as one
// value. The elements are cut into runs that a few threads take in turn (util::parallelBlocks);
// each run is written into its own piece, which already carries the run's share of the array's
// punctuation (the opening bracket or the comma before it, the closing bracket on the last), so
// the pieces in order are the bytes of one writer going through the elements in turn. Once a run
// is written, done(begin, end) is called on its thread with the run's indices (to let go of what
// the elements were written from). `element` and `done` are called from several threads at once,
// each time for different indices, and must not throw.
template <class Element, class Done>
JsonText writeJsonArray(std::size_t n, Element&& element, Done&& done) {
  constexpr std::size_t kRun = 256;
  const std::size_t runs = std::max<std::size_t>((n + kRun - 1) / kRun, 1);
  std::vector<std::string> texts(runs);
  parallelBlocks(runs, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const std::size_t begin = r * kRun, end = std::min(n, begin + kRun);
      std::string t = writeJson([&](JsonWriter& w) {
        w.beginArray();
        for (std::size_t i = begin; i < end; ++i) element(w, i);
        w.endArray();
      });
      // Each run was written as "[...]", and every run but an empty array's holds an element:
      // a later run continues the array after a comma, and only the last one closes it.
      if (r > 0) t.front() = ',';
      if (r + 1 < runs) t.pop_back();
      moveWiping(texts[r], t);
      done(begin, end);
    }
  });
  return JsonText(std::move(texts));
}

template <class Element>
JsonText writeJsonArray(std::size_t n, Element&& element) {
  return writeJsonArray(n, std::forward<Element>(element), [](std::size_t, std::size_t) {});
}

}  // namespace velmora::util
