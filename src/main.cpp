#include <cstdio>

int main() {
  std::puts(
      "Velmora: the desktop application is not built yet; run scripts/test.sh for the tests.");
  return 0;
}
