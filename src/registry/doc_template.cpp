// The Russian-language Markdown page that documents the registry, as a text/template-style
// template with the delimiters "<<" and ">>" and two functions: "join" (a list joined with a
// separator) and "cell" (escapeCell). Start-up checks it; the program does not render it.
#include "registry/registry.hpp"

namespace velmora::registry {

namespace {
constexpr std::string_view docTemplate = R"md(# Реестр классов чувствительных данных

Реестр встроен в программу и проверяется при каждом запуске. Для каждого класса он задаёт
категорию, уровень риска, действие шлюза по умолчанию и способ покрытия: встроенный детектор
(builtin), готовое правило профиля по умолчанию (preset), правило пользователя (custom) или
пока ничего (planned).

| id | Категория | Риск | Действие | Покрытие | Детектор | Название |
|---|---|---|---|---|---|---|
<< range .Entries >>| `<< .ID >>` | << .Category >> | << .Risk >> | << .DefaultAction >> | << .Coverage >> | << cell .Detector >> | << cell .TitleRU >> |
<< end >>
## Готовые правила

<< range .Presets >>- `<< .ID >>`: << .Kind >><< if .Pattern >>, шаблон `<< .Pattern >>`<< end >><< if .Terms >>, слова: << join .Terms ", " >><< end >>; действие << .Action >>, риск << .Risk >>.
<< end >>
Категории: << join .Categories ", " >>.
)md";
}  // namespace

std::string_view DocTemplate() noexcept {
  return docTemplate;
}

}  // namespace velmora::registry
