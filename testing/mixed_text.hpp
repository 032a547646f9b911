// Text for the content-inspection benchmarks: prose, code and log lines in turn, with a secret or
// personal value in about one line in 40. Deterministic, so runs compare.
#pragma once

#include <random>
#include <string>

namespace velmora::testing {

inline std::string mixedText(std::size_t size) {
  const char* prose[] = {
      "The quarterly report shows steady growth across all regions, with the northern office "
      "leading the way after a strong second half.\n",
      "Please review the attached proposal before Thursday; we will discuss the budget and the "
      "timeline for the second phase.\n",
      "Пожалуйста, проверьте отчёт до конца недели и сообщите о замечаниях.\n"};
  const char* code[] = {
      "func (s *Server) handle(w http.ResponseWriter, r *http.Request) { if err := s.auth(r); "
      "err != nil { http.Error(w, err.Error(), 401); return } }\n",
      "for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].price * items[i].qty; "
      "}\n",
      "const config = { retries: 3, timeoutMs: 2500, endpoint: '/api/v2/orders', verbose: false "
      "};\n"};
  const char* logs[] = {
      "2026-12-17T01:02:03.456Z INFO request id=7f3a2c path=/v1/chat status=200 took=182ms "
      "bytes=5321\n",
      "2026-12-17T01:02:04.001Z WARN cache miss key=user:1842:profile ttl=300 backend=redis\n",
      "2026-12-17T01:02:05.777Z ERROR upstream timeout after 30s host=api.example.org retry=2\n"};
  const char* secrets[] = {"export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n",
                           "contact: jane.doe@example.com, +7 912 345-67-89\n",
                           "DATABASE_URL=postgres://app:s3cr3t@db.internal:5432/app\n",
                           "password = \"correct horse battery staple\"\n",
                           "card 4111 1111 1111 1111 exp 12/29\n",
                           "server at 10.20.30.40 behind build.corp\n"};
  std::mt19937 rng(42);
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    const unsigned r = rng() % 40;
    if (r == 0) {
      out += secrets[rng() % 6];
    } else if (r % 3 == 0) {
      out += prose[rng() % 3];
    } else if (r % 3 == 1) {
      out += code[rng() % 3];
    } else {
      out += logs[rng() % 3];
    }
  }
  out.resize(size);
  return out;
}

}  // namespace velmora::testing
