// Test-only command harness: runs commands through the real command handler, so storage behaviour
// can be checked from a shell. One session per process (authorised folders live in memory).
//
//   tavlo_command [options] COMMAND [ARGS_JSON]   one command; prints the answer as JSON
//                                                 (exit 0) or the error sentence (exit 1)
//   tavlo_command [options] -                     one {"command":..,"args":{..}} per stdin line;
//                                                 one {"ok":..,"value"|"error":..} line each
// Options: --config-root DIR (global configuration folder, default as the program's)
//          --choose PATH (answer of the next folder or file dialog; "" cancels; repeatable)
#include <cstdio>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "bridge/command_bodies.h"
#include "bridge/command_bridge.h"

namespace {

using tavlo::Json;

class QueuedDialogs : public tavlo::FileDialogs {
 public:
  std::deque<std::string> answers;

  std::optional<std::filesystem::path> choose_folder(const tavlo::DialogRequest& r) override { return next(r); }
  std::optional<std::filesystem::path> choose_file(const tavlo::DialogRequest& r) override { return next(r); }
  std::optional<std::filesystem::path> choose_save_location(const tavlo::DialogRequest& r) override { return next(r); }

 private:
  std::optional<std::filesystem::path> next(const tavlo::DialogRequest& request) {
    std::fprintf(stderr, "dialog: %s\n", request.title.c_str());
    if (answers.empty()) return std::nullopt;
    std::string answer = answers.front();
    answers.pop_front();
    if (answer.empty()) return std::nullopt;
    return std::filesystem::path(answer);
  }
};

// Byte answers print as a plain array of numbers, the form the page hands on.
Json printable(Json value) {
  if (value.is_binary()) return Json(std::vector<std::uint8_t>(value.get_binary().begin(), value.get_binary().end()));
  return value;
}

std::string text_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

tavlo::Outcome run(const std::string& name, const std::string& args_text, tavlo::CommandEnv& env) {
  Json args = args_text.empty() ? Json::object() : Json::parse(args_text, nullptr, false);
  if (args.is_discarded()) return tavlo::Outcome::fail("harness: arguments are not JSON");
  return tavlo::dispatch_command(name, args, env);
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::AuthorizedInvestigationRoots roots;
  QueuedDialogs dialogs;
  tavlo::CommandEnv env{roots, nullptr, nullptr, {}};
  env.dialogs = &dialogs;
  env.config_root = tavlo::default_config_root();
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config-root" && i + 1 < argc) env.config_root = argv[++i];
    else if (arg == "--choose" && i + 1 < argc) dialogs.answers.push_back(argv[++i]);
    else break;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: tavlo_command [--config-root DIR] [--choose PATH]... COMMAND [ARGS_JSON] | -\n");
    return 2;
  }
  const std::string command = argv[i];
  if (command != "-") {
    auto outcome = run(command, i + 1 < argc ? argv[i + 1] : "", env);
    if (!outcome) {
      std::cout << outcome.error() << "\n";
      return 1;
    }
    std::cout << text_of(printable(std::move(outcome.value()))) << "\n";
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) {
      std::cout << Json{{"ok", false}, {"error", "harness: line is not a JSON object"}}.dump() << std::endl;
      continue;
    }
    const std::string name = request.value("command", "");
    const Json args = request.value("args", Json::object());
    auto outcome = tavlo::dispatch_command(name, args, env);
    Json answer = outcome ? Json{{"ok", true}, {"value", printable(std::move(outcome.value()))}}
                          : Json{{"ok", false}, {"error", outcome.error()}};
    std::cout << text_of(answer) << std::endl;
  }
  return 0;
}
