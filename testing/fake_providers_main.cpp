// Starts the three fake providers for tests outside C++ (the official client libraries under
// node) and prints their base URLs as one JSON line: {"openai": ..., "anthropic": ..., "gemini":
// ...}. They echo by default and run until standard input closes.
#include <iostream>
#include <string>

#include "fake_providers.hpp"

int main() {
  using velmora::testing::FakeProvider;
  using velmora::testing::ProviderShape;
  FakeProvider openai(ProviderShape::OpenAI);
  FakeProvider anthropic(ProviderShape::Anthropic);
  FakeProvider gemini(ProviderShape::Gemini);
  std::cout << R"({"openai":")" << openai.base() << R"(","anthropic":")" << anthropic.base()
            << R"(","gemini":")" << gemini.base() << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
