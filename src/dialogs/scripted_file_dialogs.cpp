/*
 * Holds two FileDialogs implementations that need no GTK. One replays scripted answers and can log
 * each request, and is compiled only with the test seams; the other forwards each call to an inner
 * FileDialogs through the runtime's blocking pool. The factories at the end choose what the caller
 * gets, and a null scripted result means no script is in force.
 */
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "dialogs/dialogs.h"

namespace tavlo::dialogs {
namespace {

using Answer = std::optional<std::filesystem::path>;

#if TAVLO_TEST_SEAMS
class ScriptedFileDialogs final : public FileDialogs {
 public:
  ScriptedFileDialogs(Json answers, std::string log) : answers_(std::move(answers)), log_(std::move(log)) {}

  Answer choose_folder(const DialogRequest& r) override { return next("folder", r); }
  Answer choose_file(const DialogRequest& r) override { return next("file", r); }
  Answer choose_save_location(const DialogRequest& r) override { return next("save", r); }

 private:
  Answer next(const char* kind, const DialogRequest& request) {
    // Covers the log write as well as the position, so under concurrent calls the log lines keep
    // the order in which answers are handed out.
    std::lock_guard lock(mutex_);
    if (!log_.empty()) {
      Json filters = Json::array();
      for (const auto& f : request.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
      Json line = {{"kind", kind},
                   {"title", request.title},
                   {"startingFolder", request.starting_folder ? Json(request.starting_folder->string()) : Json(nullptr)},
                   {"suggestedName", request.suggested_name ? Json(*request.suggested_name) : Json(nullptr)},
                   {"filters", filters}};
      // The temporary stream closes at the end of this statement, so the line is written out
      // before the answer is returned. Logging comes first, so requests past the end of the script
      // are recorded too.
      std::ofstream(log_, std::ios::app) << line.dump() << "\n";
    }
    if (next_ >= answers_.size()) return std::nullopt;
    // A non-string entry still uses up its turn. With ["/a", null] the first call gives "/a", the
    // second is cancelled by the null, and later ones are cancelled because next_ stays at 2.
    const Json& answer = answers_[next_++];
    if (!answer.is_string()) return std::nullopt;
    return std::filesystem::path(answer.get<std::string>());
  }

  std::mutex mutex_;
  Json answers_;
  std::size_t next_ = 0;
  std::string log_;
};
#endif

// Keeps references only: both the inner dialogs and the runtime must outlive this object.
class OnBlockingPool final : public FileDialogs {
 public:
  OnBlockingPool(FileDialogs& inner, host::AsyncRuntime& runtime) : inner_(inner), runtime_(runtime) {}
  Answer choose_folder(const DialogRequest& r) override {
    // Capturing by reference works because the call waits for the result, which keeps `r` alive
    // meanwhile.
    return runtime_.block_on([&] { return inner_.choose_folder(r); });
  }
  Answer choose_file(const DialogRequest& r) override {
    return runtime_.block_on([&] { return inner_.choose_file(r); });
  }
  Answer choose_save_location(const DialogRequest& r) override {
    return runtime_.block_on([&] { return inner_.choose_save_location(r); });
  }

 private:
  FileDialogs& inner_;
  host::AsyncRuntime& runtime_;
};

}  // namespace

std::unique_ptr<FileDialogs> make_scripted_file_dialogs() {
#if TAVLO_TEST_SEAMS
  const char* answers = std::getenv("TAVLO_TEST_DIALOG_ANSWERS");
  if (!answers) return nullptr;
  // Parsing without exceptions gives a discarded value for malformed text. That is not an array,
  // so it becomes an empty script in which every dialog is cancelled.
  Json parsed = Json::parse(answers, nullptr, false);
  if (!parsed.is_array()) parsed = Json::array();
  const char* log = std::getenv("TAVLO_TEST_DIALOG_LOG");
  return std::make_unique<ScriptedFileDialogs>(std::move(parsed), log ? log : "");
#else
  return nullptr;
#endif
}

std::unique_ptr<FileDialogs> run_on_blocking_pool(FileDialogs& inner, host::AsyncRuntime& runtime) {
  return std::make_unique<OnBlockingPool>(inner, runtime);
}

}  // namespace tavlo::dialogs
