/*
 * Finds a page command by name in one table, reads its typed arguments from the JSON object and
 * calls the matching body. dispatch_command() builds an ArgReader and gives it to the table's
 * function, which reads its arguments first and then wraps the body call in guarded(). The reader
 * remembers the first bad argument and answers later reads with empty values; guarded() turns that
 * into a refusal before the body runs. command_kind() answers from the same table, so a caller can
 * decide beforehand on which thread to run the command and what to put in CommandEnv. Large values
 * pass by reference, so the arguments must outlive the dispatch.
 */
#include "bridge/command_bridge.h"

#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <utility>

#include "bridge/command_bodies.h"

namespace tavlo {
namespace {

// An argument that could not be read; carries the sentence the call is rejected with.
struct BadArgument {
  std::string sentence;
};

// Reads typed arguments out of one JSON object for one command, stopping at the first bad key.
class ArgReader {
 public:
  // Keeps a view of the name and a reference to the arguments, so both must outlive the reader.
  ArgReader(std::string_view command, const Json& args) : command_(command), args_(args) {}

  bool failed() const { return bad_.has_value(); }
  std::string sentence() const { return bad_ ? bad_->sentence : std::string(); }

  // A reference into the arguments: snapshots of up to 100 MiB are not copied.
  const std::string& text(const char* key) {
    // Static, so that the reference returned on failure stays valid. The empty text does not reach
    // a body, because guarded() sees the failure first.
    static const std::string none;
    const Json* value = required(key);
    if (!value) return none;
    // fail() returns nothing; the comma records the error and yields the placeholder in one
    // statement.
    if (!value->is_string()) return fail(key, "text"), none;
    return value->get_ref<const std::string&>();
  }

  std::optional<std::string> optional_text(const char* key) {
    const Json* value = optional(key);
    // A missing key and an explicit null both mean "not given", but a value of another type is
    // still an error that rejects the call.
    if (!value) return std::nullopt;
    if (!value->is_string()) return fail(key, "text"), std::nullopt;
    return value->get<std::string>();
  }

  std::uint64_t u64(const char* key) {
    const Json* value = required(key);
    if (!value) return 0;
    // Negative, fractional and out-of-range numbers are refused here and not rounded or wrapped.
    auto number = to_u64(*value);
    if (!number) return fail(key, "an unsigned 64-bit integer"), 0;
    return *number;
  }

  std::optional<std::uint64_t> optional_u64(const char* key) {
    const Json* value = optional(key);
    if (!value) return std::nullopt;
    auto number = to_u64(*value);
    if (!number) return fail(key, "an unsigned 64-bit integer"), std::nullopt;
    return number;
  }

  // A reference as with texts: a 25 MiB file is not copied once more. Byte arrays given as JSON
  // arrays are converted into storage the reader keeps.
  const Bytes& bytes(const char* key) {
    static const Bytes none;
    const Json* value = required(key);
    if (!value) return none;
    // Bytes the page sent as a byte array travel as one binary value (see host/page_values.h).
    if (value->is_binary()) return value->get_binary();
    if (!value->is_array()) return fail(key, "an array of byte values (0 to 255)"), none;
    // The converted array is stored in the reader, so the reference lasts as long as the reader
    // does. After a bad entry an empty array is stored and the failure is already recorded.
    return converted_.emplace_back(array_bytes(key, *value));
  }

 private:
  Bytes array_bytes(const char* key, const Json& array) {
    Bytes out;
    out.reserve(array.size());
    for (const Json& item : array) {
      // Integers only: a fractional or negative entry is a page bug, not a byte.
      if (!item.is_number_integer()) return fail(key, "an array of byte values (0 to 255)"), Bytes();
      // Unsigned values are compared as unsigned, because one above the signed range would turn
      // negative if read as signed. So 255 passes, while 256 and -1 are refused.
      if (item.is_number_unsigned() ? item.get<std::uint64_t>() > 255
                                    : (item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255)) {
        return fail(key, "an array of byte values (0 to 255)"), Bytes();
      }
      // The range check above makes this narrowing lossless.
      out.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    }
    return out;
  }

  const Json* lookup(const char* key) const {
    // dispatch_command() lets only objects through to here; for anything else each key would count
    // as missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  const Json* required(const char* key) {
    // After the first failure nothing more is looked up, so the sentence names the first bad
    // argument in reading order.
    if (bad_) return nullptr;
    const Json* value = lookup(key);
    // Only an absent key is "missing". A null is returned as a value and then refused by the
    // caller as the wrong type, unlike in optional().
    if (!value) {
      bad_ = BadArgument{"Command " + std::string(command_) + " is missing the argument \"" + key + "\"."};
      return nullptr;
    }
    return value;
  }

  const Json* optional(const char* key) {
    if (bad_) return nullptr;
    const Json* value = lookup(key);
    return value && !value->is_null() ? value : nullptr;
  }

  void fail(const char* key, const char* expected) {
    bad_ = BadArgument{"Command " + std::string(command_) + " got an invalid argument \"" + key + "\": expected " +
                       expected + "."};
  }

  static std::optional<std::uint64_t> to_u64(const Json& value) {
    // Tested before is_number_integer(), which is also true for unsigned numbers: a value above
    // the signed range would otherwise be read as negative and refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    if (value.is_number_float()) {
      // A page number such as 1e3 arrives as a float; it counts only when whole and exact.
      double v = value.get<double>();
      // The bound is 2 to the 53rd, above which doubles can no longer represent each whole number.
      // 1e3 gives 1000, 1.5 and -1.0 are refused, and the bound itself is still accepted.
      if (!std::isfinite(v) || v < 0 || std::floor(v) != v || v > 9007199254740992.0) return std::nullopt;
      return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
  }

  std::string_view command_;
  const Json& args_;
  std::optional<BadArgument> bad_;
  std::deque<Bytes> converted_;  // stable addresses for the references bytes() hands out
};

using Body = Outcome (*)(ArgReader&, CommandEnv&);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  // A plain function pointer, so the table's lambdas can capture nothing; what they need comes
  // through the reader and the environment.
  Body body;
};

// Runs `call` only when every argument was read.
template <typename F>
Outcome guarded(ArgReader& in, F&& call) {
  // Relies on the arguments having been read before this call. A read placed inside `call` would
  // escape the check, and the body could run on a placeholder value.
  if (in.failed()) return Outcome::fail(in.sentence());
  return call();
}

FileDialogs& dialogs_of(CommandEnv& env) {
  // The runtime always supplies dialogs to the asynchronous commands; a null here would be a
  // wiring bug, so fall back to a stand-in that cancels instead of crashing.
  struct Cancelling final : FileDialogs {
    std::optional<std::filesystem::path> choose_folder(const DialogRequest&) override { return std::nullopt; }
    std::optional<std::filesystem::path> choose_file(const DialogRequest&) override { return std::nullopt; }
    std::optional<std::filesystem::path> choose_save_location(const DialogRequest&) override { return std::nullopt; }
  };
  // Static because a reference to it is returned; it has no state, so concurrent calls can share
  // it.
  static Cancelling cancelling;
  return env.dialogs ? *env.dialogs : cancelling;
}

Outcome window_missing() { return Outcome::fail("This command needs the calling window."); }

// Full screen and maximised states are left first so that the size applies to an ordinary window,
// and the old maximum is lifted before a new size is set. Centring comes last because it depends
// on the final size.
Outcome enter_launcher_window(WindowControl& w) {
  w.set_page_zoom(1.0);
  w.leave_fullscreen();
  w.unmaximize();
  w.set_resizable(true);
  w.clear_max_size();
  w.set_min_size(1024, 680);
  w.set_size(1024, 720);
  w.center_on_monitor();
  return Outcome::ok(nullptr);
}

// The window gets its ordinary size and place before it is maximised, so that 1280 by 860,
// centred, is what lies beneath the maximised state. Maximising earlier would let the later size
// and centring calls act on a maximised window.
Outcome enter_workspace_window(WindowControl& w) {
  w.set_page_zoom(1.0);
  w.leave_fullscreen();
  w.unmaximize();
  w.clear_max_size();
  w.set_min_size(1024, 680);
  w.set_resizable(true);
  w.set_size(1280, 860);
  w.center_on_monitor();
  w.maximize();
  return Outcome::ok(nullptr);
}

// Success means only that the destruction was queued. This is how the page completes a close,
// since the close request itself is cancelled when it arrives.
Outcome finish_close(WindowControl& w) {
  std::string error;
  if (!w.queue_destroy(error)) return Outcome::fail("Could not close Tavlo Viewer: " + error);
  return Outcome::ok(nullptr);
}

// The kind also decides what the environment holds: on_command() gives plain commands a window but
// no dialogs, and asynchronous ones dialogs but no window. A command that opens a dialog must
// therefore be asynchronous, and one that changes the window must be plain.
constexpr CommandKind plain = CommandKind::plain;
constexpr CommandKind async = CommandKind::asynchronous;

// The one table of the page's commands: name, kind, and how its arguments are read.
const std::array<CommandEntry, 18> kCommands = {{
    {"tavlo_create_investigation", plain,
     [](ArgReader& in, CommandEnv& env) {
       // Short texts are copied, while the snapshot is bound by reference. The order of the reads
       // decides which of several bad arguments is reported.
       auto parent = in.text("parentPath");
       auto name = in.text("name");
       const auto& snapshot = in.text("snapshot");
       return guarded(in, [&] { return create_investigation(env.roots, parent, name, snapshot); });
     }},
    {"tavlo_open_investigation", plain,
     [](ArgReader& in, CommandEnv& env) {
       auto path = in.text("path");
       return guarded(in, [&] { return open_investigation(env.roots, path); });
     }},
    {"tavlo_save_investigation", plain,
     [](ArgReader& in, CommandEnv& env) {
       auto path = in.text("path");
       const auto& snapshot = in.text("snapshot");
       // Capturing by reference is sound because guarded() calls the lambda before it returns.
       return guarded(in, [&] { return save_investigation(env.roots, path, snapshot); });
     }},
    {"tavlo_pick_investigation_folder", async,
     [](ArgReader&, CommandEnv& env) { return pick_investigation_folder(env.roots, dialogs_of(env)); }},
    {"tavlo_pick_investigation_parent_folder", async,
     [](ArgReader&, CommandEnv& env) { return pick_investigation_parent_folder(env.roots, dialogs_of(env)); }},
    {"tavlo_write_investigation_recovery", plain,
     [](ArgReader& in, CommandEnv& env) {
       auto path = in.text("path");
       const auto& snapshot = in.text("snapshot");
       // Required: a call without a revision is rejected before the body can write anything.
       auto revision = in.u64("dirtyRevision");
       return guarded(in, [&] { return write_investigation_recovery(env.roots, path, snapshot, revision); });
     }},
    {"tavlo_delete_investigation_recovery", plain,
     [](ArgReader& in, CommandEnv& env) {
       auto path = in.text("path");
       // Optional: without it the body receives nullopt, which stays distinct from an expected
       // revision of 0.
       auto expected = in.optional_u64("expectedDirtyRevision");
       return guarded(in, [&] { return delete_investigation_recovery(env.roots, path, expected); });
     }},
    {"tavlo_store_investigation_file", plain,
     [](ArgReader& in, CommandEnv& env) {
       auto investigation = in.text("investigationPath");
       auto kind = in.text("targetKind");
       auto file_name = in.text("fileName");
       // Refers either to the binary value in the arguments or to the reader's converted copy;
       // both live until dispatch_command() returns.
       const auto& bytes = in.bytes("bytes");
       return guarded(in, [&] { return store_investigation_file(env.roots, investigation, kind, file_name, bytes); });
     }},
    {"tavlo_read_investigation_file", plain,
     [](ArgReader& in, CommandEnv& env) {
       auto investigation = in.text("investigationPath");
       auto relative = in.text("relativePath");
       return guarded(in, [&] { return read_investigation_file(env.roots, investigation, relative); });
     }},
    {"tavlo_read_global_config", plain,
     [](ArgReader&, CommandEnv& env) { return read_global_config(env.config_root); }},
    {"tavlo_write_global_config", plain,
     [](ArgReader& in, CommandEnv& env) {
       const auto& payload = in.text("payload");
       return guarded(in, [&] { return write_global_config(env.config_root, payload); });
     }},
    {"tavlo_export_file", async,
     [](ArgReader& in, CommandEnv& env) {
       auto investigation = in.text("investigationPath");
       auto default_name = in.text("defaultFileName");
       auto kind = in.text("fileKind");
       // An absent or null category is passed on as nullopt; a number, for example, rejects the
       // call.
       auto category = in.optional_text("exportCategory");
       // The reference stays good on the worker thread because the spawned task owns the arguments
       // and dispatches from within itself.
       const auto& bytes = in.bytes("bytes");
       return guarded(in, [&] {
         return export_file(env.roots, dialogs_of(env), investigation, default_name, kind, category, bytes);
       });
     }},
    {"tavlo_export_investigation_archive", async,
     [](ArgReader& in, CommandEnv& env) {
       auto investigation = in.text("investigationPath");
       auto default_name = in.text("defaultFileName");
       return guarded(in, [&] {
         return export_investigation_archive(env.roots, dialogs_of(env), investigation, default_name);
       });
     }},
    {"tavlo_export_workspace_archive", async,
     [](ArgReader& in, CommandEnv& env) {
       auto investigation = in.text("investigationPath");
       auto default_name = in.text("defaultFileName");
       auto title = in.text("title");
       const auto& snapshot = in.text("snapshot");
       return guarded(in, [&] {
         // The snapshot comes from the page as an argument, next to the investigation's path,
         // which the archive export above has to do without.
         return export_workspace_archive(env.roots, dialogs_of(env), investigation, default_name, title, snapshot);
       });
     }},
    {"tavlo_import_workspace_archive", async,
     [](ArgReader& in, CommandEnv& env) {
       auto investigation = in.text("investigationPath");
       return guarded(in, [&] { return import_workspace_archive(env.roots, dialogs_of(env), investigation); });
     }},
    {"tavlo_finish_close", plain,
     [](ArgReader&, CommandEnv& env) { return env.window ? finish_close(*env.window) : window_missing(); }},
    {"tavlo_enter_investigation_launcher_window", plain,
     [](ArgReader&, CommandEnv& env) {
       // The launcher shows no investigation: the one just closed may open in another window.
       env.roots.release_session_locks_except(std::nullopt);
       // The locks have been released by now even when the window is missing and the command
       // fails.
       return env.window ? enter_launcher_window(*env.window) : window_missing();
     }},
    {"tavlo_enter_workspace_window", plain,
     [](ArgReader&, CommandEnv& env) { return env.window ? enter_workspace_window(*env.window) : window_missing(); }},
}};

const CommandEntry* find_command(std::string_view name) {
  // Names must match exactly, and the first match wins. The table's length is written by hand: a
  // number larger than the list would leave entries with an empty name and a null body at its end,
  // which an empty name would match.
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

std::optional<CommandKind> command_kind(std::string_view name) {
  // An unknown name gives nullopt, which on_command() uses to decline the call before it builds an
  // environment.
  const CommandEntry* entry = find_command(name);
  if (!entry) return std::nullopt;
  return entry->kind;
}

Outcome dispatch_command(std::string_view name, const Json& args, CommandEnv& env) {
  const CommandEntry* entry = find_command(name);
  // on_command() has already filtered unknown names through command_kind(); this check covers
  // callers that dispatch directly.
  if (!entry) return Outcome::fail("Unknown command \"" + std::string(name) + "\".");
  // A missing argument object means no arguments; anything else that is not an object is a page bug.
  if (!args.is_null() && !args.is_object()) {
    return Outcome::fail("Command " + std::string(name) + " expects its arguments as one JSON object.");
  }
  // Stands in for null arguments, so that a command with required arguments names the first
  // missing one and a command without any simply runs. It is static because the reader keeps a
  // reference.
  static const Json empty = Json::object();
  // Both sides of the conditional are constant Json objects, so it yields a reference and a large
  // argument object is not copied.
  ArgReader reader(name, args.is_null() ? empty : args);
  return entry->body(reader, env);
}

}  // namespace tavlo
