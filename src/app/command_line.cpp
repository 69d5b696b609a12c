/*
 * Turns the argument list into a CommandLine record and builds the matching help text. One table
 * of options drives both: the parser splits an argument into a name and an optional value, looks
 * the name up in the table, and hands the text to a single assignment step that converts it by the
 * option's kind. Arguments are read left to right and the first error ends the work, so the caller
 * gets either a record or a message.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "core/quote.h"

namespace talvex::app {

namespace {

enum class Kind { boolean, integer, text };

struct Option {
  const char* name;
  Kind kind;
  // Printed in the usage text only. The value in force comes from CommandLine's own initializer,
  // so 5177 has to be changed in both places.
  const char* defaultText;
  const char* help;
};

constexpr Option kOptions[] = {
    {"preview", Kind::boolean, "", "Открыть локальный интерфейс с реальными данными"},
    {"api", Kind::boolean, "", "Включить локальный API для ИИ вместе с desktop-окном"},
    {"preview-port", Kind::integer, "5177", "Порт локального интерфейса"},
    {"vantrel-source", Kind::text, "", "Папка Vantrel для импорта через локальный интерфейс"},
    {"apply-update", Kind::text, "", "Внутренний помощник установки подписанного обновления"},
    {"data-dir", Kind::text, "",
     "Выбрать подготовленную папку базы и сохранить её для следующих запусков"},
};

const Option* findOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseInt(std::string_view v) {
  std::int64_t out = 0;
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Requiring `end` at the last character rejects "80x", which from_chars alone would read as 80.
  // A number too large for int64 is refused through `ec`.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return out;
}

// The last branch of each kind is a catch-all: a boolean other than "preview" sets cl.api, any
// integer sets previewPort, an unmatched text sets dataDir. A new table row therefore needs its
// own branch here.
Status assign(CommandLine& cl, const Option& o, std::string_view value) {
  const std::string_view name = o.name;
  if (o.kind == Kind::boolean) {
    auto b = parseBool(value);
    if (!b) {
      return fail(fmt::format("неверное значение {} параметра -{}: ожидается true или false",
                              quote(value), name));
    }
    (name == "preview" ? cl.preview : cl.api) = *b;
  } else if (o.kind == Kind::integer) {
    auto n = parseInt(value);
    if (!n) {
      return fail(fmt::format("неверное значение {} параметра -{}: ожидается целое число",
                              quote(value), name));
    }
    cl.previewPort = *n;
  } else if (name == "vantrel-source") {
    cl.vantrelSource = value;
  } else if (name == "apply-update") {
    cl.applyUpdate = value;
  } else {
    cl.dataDir = value;
    cl.dataDirGiven = true;
  }
  return ok();
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is no option
    std::string_view body = arg.substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) break;  // "--" ends the options
    }
    // Refuses "---x" and "-=5", where no name could be cut out.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("неверный синтаксис параметра: {}", arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-data-dir=a=b" gives the value "a=b", and "-data-dir=" gives
    // an empty but present value.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Option* option = findOption(name);
    if (option == nullptr) {
      // Help returns at once, leaving later arguments unread; an error in an earlier argument is
      // still reported first.
      if (name == "h" || name == "help") {
        cl.help = true;
        return cl;
      }
      return fail(fmt::format("неизвестный параметр: -{}", name));
    }
    if (!value) {
      // A boolean never takes the next argument: "-preview false" sets preview to true, and
      // "false" then ends the parsing. Switching it off needs "-preview=false".
      if (option->kind == Kind::boolean) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return fail(fmt::format("параметру -{} нужно значение", name));
        // The next argument is taken whatever it looks like, even with a leading dash, and the
        // increment keeps the loop from reading it as an option.
        value = args[++i];
      }
    }
    if (auto st = assign(cl, *option, *value); !st) return fail(st.error());
  }
  return cl;
}

std::string commandLineUsage() {
  std::string out = "Использование: talvex [параметры]\n";
  for (const Option& o : kOptions) {
    out += fmt::format("  -{}", o.name);
    if (o.kind == Kind::integer) out += " число";
    if (o.kind == Kind::text) out += " текст";
    out += fmt::format("\n        {}", o.help);
    if (*o.defaultText != '\0') out += fmt::format(" (по умолчанию {})", o.defaultText);
    out += "\n";
  }
  return out;
}

}  // namespace talvex::app
