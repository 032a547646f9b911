#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "policy/policy.hpp"

namespace velmora::policy {
namespace {

using scanner::makeFinding;
using testing::profileJSON;
using testing::TempDir;

class DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("p.json", profileJSON("p", R"(,
      "rules":[{"type":"db_url","contains":"prod","action":"block"},{"type":"db_url","action":"tokenize"},
               {"type":"phone","action":"redact"}],
      "custom_rules":[
        {"id":"patient_id","kind":"regex","pattern":"PID-\\d+","action":"tokenize","risk":"high","category":"pii"},
        {"id":"codename","kind":"terms","terms":["orion"],"action":"tokenize","risk":"medium","category":"business"},
        {"id":"vault_ref","kind":"terms","terms":["vault:"],"action":"block","risk":"low","category":"secrets"}])"));
    auto eng = New(dir_.path());
    ASSERT_TRUE(eng) << eng.error().text();
    eng_ = *eng;
  }
  Decision decide(std::string_view type, scanner::Risk risk, const std::string& value) const {
    return eng_->Decide(makeFinding(type, risk, 0, value.size()), util::asBytes(value));
  }
  TempDir dir_;
  std::shared_ptr<Engine> eng_;
};

TEST_F(DecideTest, RulesCustomRulesAndTheRegistry) {
  using scanner::RiskHigh, scanner::RiskMedium, scanner::RiskLow, scanner::RiskCritical;
  struct Case {
    std::string_view type;
    scanner::Risk risk;
    std::string value;
    Decision want;
  };
  const Case cases[] = {
      {"db_url", RiskHigh, "postgres://u:p@prod-db/app", {"block", "blocked", false}},
      {"db_url", RiskHigh, "postgres://u:p@stage-db/app", {"tokenize", "openai", true}},
      {"db_url", RiskMedium, "postgres://u:p@stage-db/app", {"tokenize", "openai", false}},
      {"db_url", RiskHigh, "postgres://u:p@PROD-db/app", {"tokenize", "openai", true}},
      {"phone", RiskCritical, "+7 912 345-67-89", {"redact", "openai", false}},
      // No rule: the registry's default action, never with approval.
      {"email", RiskHigh, "a@b.example", {"tokenize", "openai", false}},
      {"aws_key", RiskHigh, "AKIAIOSFODNN7EXAMPLE", {"block", "blocked", false}},
      {"custom:", RiskLow, "x", {"tokenize", "openai", false}},
      {"no_such_type", RiskLow, "x", {"tokenize", "openai", false}},
      // Custom findings: the rule's own action, and its own declared risk for the approval.
      {"custom:patient_id", RiskLow, "PID-42", {"tokenize", "openai", true}},
      {"custom:codename", RiskCritical, "orion", {"tokenize", "openai", false}},
      {"custom:vault_ref", RiskLow, "vault:", {"block", "blocked", false}},
      {"custom:unknown_rule", RiskLow, "x", {"block", "blocked", false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(c.type, c.risk, c.value), c.want) << c.type << " " << c.value;
}

TEST_F(DecideTest, RouteFor) {
  using scanner::RiskCritical, scanner::RiskHigh, scanner::RiskLow, scanner::RiskMedium;
  const auto f = [](std::string_view type, scanner::Risk r) { return makeFinding(type, r, 0, 1); };
  struct Case {
    std::vector<scanner::Finding> findings;
    std::string want;
  };
  const Case cases[] = {
      {{}, "openai"},
      {{f("email", RiskMedium)}, "anthropic_no_train"},
      {{f("db_url", RiskHigh), f("phone", RiskMedium)}, "anthropic_no_train"},
      {{f("email", RiskMedium), f("private_key", RiskCritical)}, "local_ollama"},
      {{f("custom:patient_id", RiskHigh)}, "anthropic_no_train"},
      {{f("custom:codename", RiskMedium), f("internal_host", RiskLow)}, "openai"},
      // A custom finding is judged by its rule alone, also when a registry class shares its id.
      {{f("custom:email", RiskLow)}, "openai"},
      {{f("db_url", RiskHigh)}, "openai"},
  };
  for (const auto& c : cases) EXPECT_EQ(eng_->RouteFor(c.findings), c.want);
  EXPECT_EQ(eng_->DefaultRoute(), "openai");
}

TEST(RouteFor, AnEmptyCriticalRouteIsStillTheAnswer) {
  TempDir dir;
  dir.write("p.json", R"({"name":"p","routes":{"default":"openai","contains_pii":"x"}})");
  auto eng = New(dir.path());
  ASSERT_TRUE(eng);
  EXPECT_EQ((*eng)->RouteFor({makeFinding("password", scanner::RiskCritical, 0, 4)}), "");
  EXPECT_EQ((*eng)->RouteFor({makeFinding("email", scanner::RiskMedium, 0, 4)}), "x");
}

}  // namespace
}  // namespace velmora::policy
