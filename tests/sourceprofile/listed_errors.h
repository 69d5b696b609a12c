// The reader's listed error texts as patterns, for the tests that feed it damaged files: every
// failure must be one of these, placeholders filled in.
#pragma once

#include <re2/re2.h>

#include <string>

namespace talvex::sourceprofile::listed {

// The pattern is compiled on the first call and kept for the rest of the run, which matters to
// tests that check thousands of inputs. It is meant for a full match; a partial one would accept a
// listed text buried in a longer message.
inline const RE2& listedSnapshotError() {
  // These texts are listed only behind a prefix, the KeyW header's or an element's. A message made
  // of one of them alone does not match.
  static const std::string cursor =
      "(?:снимок обрезан на смещении \\d+|целое поле превышает диапазон на смещении \\d+|"
      "повреждено целое число переменной длины на смещении \\d+|строка выходит за снимок на "
      "смещении "
      "\\d+|неверный UTF-8 на смещении \\d+|некорректное число строк на смещении \\d+)";
  static const std::string tag = "(?:YFrq|Yand|Goog|Mail)";
  static const std::string binary =
      "(?:неподдерживаемый формат снимка|неподдерживаемый подформат QXv2: \\d+|"
      "блок KeyW не найден|блок KeyW содержит \\d+ столбцов|повреждён заголовок KeyW: (?:неверный "
      "тип блока|" +
      cursor + ")|не распознана структура строк KeyW|группа " + tag +
      ": некорректный флаг включения \\d+|элемент " + tag +
      " имеет неподдерживаемый тип \\d+|"
      "элемент " +
      tag + ": строк \\d+ вместо \\d+|элемент " + tag +
      ": недопустимое значение позиции на строке \\d+|элемент " + tag + ": " + cursor +
      "|старый UTF-16 снимок обрезан|неподдерживаемый UTF-16 снимок|"
      "старый снимок содержит пустую строку запроса|неверная частотность в старом снимке|"
      "неверная позиция в старом снимке|неверная дата позиции в старом снимке|"
      "неверная ссылка на релевантную страницу в старом снимке)";
  static const RE2 pattern(binary);
  return pattern;
}

inline const RE2& listedDraftError() {
  // The last alternative accepts anything after the prefix, so this pattern alone does not settle
  // a draft's error; isListedDraftError checks the remainder.
  static const RE2 pattern("(?:в черновике отсутствует подтверждённый блок KeyW|"
                           "граница корпуса черновика не подтверждена|корпус черновика: .*)");
  return pattern;
}

inline bool isListedSnapshotError(const std::string& text) {
  return RE2::FullMatch(text, listedSnapshotError());
}

inline bool isListedDraftError(const std::string& text) {
  if (!RE2::FullMatch(text, listedDraftError())) return false;
  constexpr std::string_view kCorpus = "корпус черновика: ";
  // The size is in bytes, as substr expects, so the Cyrillic prefix is cut off whole. "корпус
  // черновика: блок KeyW не найден" leaves "блок KeyW не найден", which must itself be a listed
  // snapshot error.
  if (text.starts_with(kCorpus)) return isListedSnapshotError(text.substr(kCorpus.size()));
  return true;
}

}  // namespace talvex::sourceprofile::listed
