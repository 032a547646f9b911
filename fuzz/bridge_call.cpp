// Calls from the page: whatever arrives, the bridge answers exactly once without crashing, and a
// failure is a text, never JSON that could pass for a result.
#include <cstdlib>
#include <string_view>

#include "shell/shell.hpp"

using namespace velmora::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bridge* bridge = [] {
    auto* b = new Bridge();
    b->bind("main.App.AppVersion", [](const Json&) -> MethodResult { return Json("1.4.8"); });
    // The type first: a float argument out of the integer range would convert with undefined
    // behaviour, which no bound method may do.
    b->bind("main.App.Add", [](const Json& a) -> MethodResult {
      if (!a.at(0).is_number_integer() || !a.at(1).is_number_integer())
        return std::unexpected(velmora::util::Error("argument: expected integers"));
      return Json(a.at(0).get<long long>() / 2 + a.at(1).get<long long>() / 2);
    });
    b->bind("main.App.Title", [](const Json& a) -> MethodResult {
      return Json{{"title", a.at(0).get<std::string>()}};
    });
    return b;
  }();
  const std::string_view req(reinterpret_cast<const char*>(data), size);
  const Reply r = bridge->call(req);
  if (r.ok && Json::parse(r.body.str(), nullptr, false).is_discarded()) std::abort();
  if (!r.ok && r.body.empty()) std::abort();
  return 0;
}
