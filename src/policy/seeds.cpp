// The profiles an empty policy folder starts with.
#include "policy/policy.hpp"

namespace velmora::policy {

namespace {

// Every seed shares one set of routes, given in the order Default, ContainsPII, Critical; the
// profiles differ only in their rules. The braces fill Profile by position, so reordering its
// string fields or those of RouteConfig would still compile and swap values.
Profile seeded(std::string name, std::vector<Rule> rules, std::vector<CustomRule> custom = {}) {
  return {std::move(name),
          std::move(rules),
          std::move(custom),
          {"openai", "anthropic_no_train", "local_ollama"}};
}

}  // namespace

std::vector<Profile> SeedProfiles() {
  // The empty middle field is Contains, so these rules apply to a finding of the type whatever its
  // value.
  const auto each = [](std::initializer_list<const char*> types, const char* action) {
    std::vector<Rule> out;
    for (const char* t : types) out.push_back({t, "", action});
    return out;
  };
  auto def =
      each({"private_key", "aws_key", "aws_secret", "github_pat", "openai_key", "anthropic_key"},
           "block");
  def.push_back({"db_url", "prod", "block"});
  // Custom rules are filled by position too, with Terms left empty because the kind is "regex".
  // The first pattern accepts ACC-1234 but not ACC-123; the second accepts INV-2024-0001 but not
  // INV-2024-001.
  return {
      seeded("default", std::move(def),
             {{"account_number",
               "regex",
               {},
               R"(\bACC-\d{4,}\b)",
               false,
               "tokenize",
               "medium",
               "business"},
              {"invoice_number",
               "regex",
               {},
               R"(\bINV-\d{4}-\d{4,}\b)",
               false,
               "tokenize",
               "medium",
               "business"}}),
      seeded("developer", {{"private_key", "", "block"},
                           {"aws_key", "", "block"},
                           {"db_url", "prod", "block"},
                           {"db_url", "", "tokenize"},
                           {"email", "", "tokenize"}}),
      seeded("legal", each({"card", "iban", "inn", "snils"}, "block")),
      seeded("medical", each({"email", "phone", "card", "iban", "inn", "snils"}, "block")),
  };
}

}  // namespace velmora::policy
