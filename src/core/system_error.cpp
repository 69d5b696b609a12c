/*
 * Maps errno values to short Russian phrases in one switch and falls back to the standard
 * library's text. The error_code overload passes its number to the same switch, so both forms word
 * an error alike.
 */
#include "core/system_error.h"

#include <cerrno>

namespace talvex {

std::string systemErrorText(int code) {
  switch (code) {
  case EACCES:
  case EPERM:
    return "нет доступа";
  case ENOENT:
    return "нет такого файла или папки";
  case ENAMETOOLONG:
    return "слишком длинное имя";
  case ENOTDIR:
    return "не является папкой";
  case EISDIR:
    return "является папкой";
  case EEXIST:
    return "уже существует";
  case EAGAIN:
    return "недостаточно ресурсов";
  case ENOMEM:
    return "недостаточно памяти";
  case ENOSPC:
    return "нет места на диске";
  case EDQUOT:
    return "превышена дисковая квота";
  case EROFS:
    return "файловая система только для чтения";
  case EMFILE:
  case ENFILE:
    return "открыто слишком много файлов";
  case ELOOP:
    return "слишком много символических ссылок";
  case EIO:
    return "ошибка ввода-вывода";
  case EBUSY:
    return "ресурс занят";
  case ENOEXEC:
    return "неверный формат исполняемого файла";
  case ETXTBSY:
    return "файл занят выполняющейся программой";
  case ENOTEMPTY:
    return "папка не пуста";
  case EXDEV:
    return "перемещение между разными файловыми системами невозможно";
  default:
    // Reached by every number without a case above, zero included.
    return std::generic_category().message(code);
  }
}

std::string systemErrorText(const std::error_code& code) {
  // On POSIX both categories carry errno numbers. In another category the same number may mean
  // something else, so it must not reach the switch.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return systemErrorText(code.value());
  }
  return code.message();
}

}  // namespace talvex
