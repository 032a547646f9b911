// The embedded list of sensitive-data classes, compiled into the program.
#include "registry/registry.hpp"

namespace velmora::registry {

namespace {
constexpr std::string_view embedded = R"json([
  {
    "id": "private_key",
    "category": "secrets",
    "risk": "critical",
    "default_action": "block",
    "coverage": "builtin",
    "detector": "PEM private-key block",
    "title_en": "Private key",
    "title_ru": "Закрытый ключ",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "aws_key",
    "category": "secrets",
    "risk": "high",
    "default_action": "block",
    "coverage": "builtin",
    "detector": "AKIA/ASIA prefix + 16 characters",
    "title_en": "AWS access key id",
    "title_ru": "AWS access key id",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "aws_secret",
    "category": "secrets",
    "risk": "critical",
    "default_action": "block",
    "coverage": "builtin",
    "detector": "marker-gated base64 value",
    "title_en": "AWS secret access key",
    "title_ru": "Секретный ключ AWS",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "github_pat",
    "category": "secrets",
    "risk": "critical",
    "default_action": "block",
    "coverage": "builtin",
    "detector": "ghp_/gho_/ghu_/ghs_/ghr_ and github_pat_ prefixes",
    "title_en": "GitHub token",
    "title_ru": "Токен GitHub",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "slack_token",
    "category": "secrets",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "xoxb-/xoxa-/xoxp-/xoxr-/xoxs- prefixes",
    "title_en": "Slack token",
    "title_ru": "Токен Slack",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "google_api",
    "category": "secrets",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "AIza prefix + 35 characters",
    "title_en": "Google API key",
    "title_ru": "Ключ Google API",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "openai_key",
    "category": "secrets",
    "risk": "critical",
    "default_action": "block",
    "coverage": "builtin",
    "detector": "sk- prefix + 20 characters",
    "title_en": "OpenAI API key",
    "title_ru": "Ключ OpenAI API",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "anthropic_key",
    "category": "secrets",
    "risk": "critical",
    "default_action": "block",
    "coverage": "builtin",
    "detector": "sk-ant- prefix + 30 characters",
    "title_en": "Anthropic API key",
    "title_ru": "Ключ Anthropic API",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "db_url",
    "category": "secrets",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "DB scheme URL or URL with user:pass@",
    "title_en": "Database connection string",
    "title_ru": "Строка подключения к БД",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "password",
    "category": "secrets",
    "risk": "critical",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "trigger word + value; JWT",
    "title_en": "Password or JWT",
    "title_ru": "Пароль или JWT",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "generic_api_key",
    "category": "secrets",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "Generic API key",
    "title_ru": "Произвольный API-ключ",
    "evidence": "needs a custom rule in the user's policy profile"
  },
  {
    "id": "email",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "RFC-like email",
    "title_en": "Email address",
    "title_ru": "Адрес электронной почты",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "phone",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "E.164 and RU formats",
    "title_en": "Phone number",
    "title_ru": "Номер телефона",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "card",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "digit run + Luhn",
    "title_en": "Payment card number",
    "title_ru": "Номер банковской карты",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "iban",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "IBAN + mod-97",
    "title_en": "IBAN",
    "title_ru": "IBAN",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "inn",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "isolated 10 or 12 digits",
    "title_en": "Taxpayer number (INN)",
    "title_ru": "ИНН",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "snils",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "digits in SNILS format",
    "title_en": "Pension number (SNILS)",
    "title_ru": "СНИЛС",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "person_name",
    "category": "pii",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "Person name",
    "title_ru": "Имя человека",
    "evidence": "needs a custom rule in the user's policy profile"
  },
  {
    "id": "postal_address",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "Postal address",
    "title_ru": "Почтовый адрес",
    "evidence": "needs a custom rule in the user's policy profile"
  },
  {
    "id": "passport",
    "category": "pii",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "planned",
    "title_en": "Passport number",
    "title_ru": "Номер паспорта",
    "evidence": "no detector yet"
  },
  {
    "id": "birth_date",
    "category": "pii",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "planned",
    "title_en": "Date of birth",
    "title_ru": "Дата рождения",
    "evidence": "no detector yet"
  },
  {
    "id": "bank_account",
    "category": "pii",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "planned",
    "title_en": "Bank account number",
    "title_ru": "Номер банковского счёта",
    "evidence": "no detector yet"
  },
  {
    "id": "internal_host",
    "category": "infrastructure",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "builtin",
    "detector": "internal TLD and RFC1918",
    "title_en": "Internal host",
    "title_ru": "Внутренний хост",
    "evidence": "unit tests of the detector with positive and negative cases"
  },
  {
    "id": "account_number",
    "category": "business",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "preset",
    "title_en": "Account number",
    "title_ru": "Номер счёта",
    "evidence": "preset rule of the default policy profile",
    "preset_rule": {
      "kind": "regex",
      "pattern": "\\bACC-\\d{4,}\\b",
      "action": "tokenize",
      "risk": "medium"
    }
  },
  {
    "id": "invoice_number",
    "category": "business",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "preset",
    "title_en": "Invoice number",
    "title_ru": "Номер фактуры",
    "evidence": "preset rule of the default policy profile",
    "preset_rule": {
      "kind": "regex",
      "pattern": "\\bINV-\\d{4}-\\d{4,}\\b",
      "action": "tokenize",
      "risk": "medium"
    }
  },
  {
    "id": "contract_number",
    "category": "business",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "Contract number",
    "title_ru": "Номер договора",
    "evidence": "needs a custom rule in the user's policy profile"
  },
  {
    "id": "project_codename",
    "category": "business",
    "risk": "high",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "Project codename",
    "title_ru": "Кодовое имя проекта",
    "evidence": "needs a custom rule in the user's policy profile"
  },
  {
    "id": "file_path",
    "category": "business",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "File path",
    "title_ru": "Путь к файлу",
    "evidence": "needs a custom rule in the user's policy profile"
  },
  {
    "id": "external_host",
    "category": "business",
    "risk": "medium",
    "default_action": "tokenize",
    "coverage": "custom",
    "title_en": "External host",
    "title_ru": "Внешний хост",
    "evidence": "needs a custom rule in the user's policy profile"
  }
]
)json";
}  // namespace

std::string_view Embedded() noexcept {
  return embedded;
}

}  // namespace velmora::registry
