#pragma once
// The FileDialogs the program hands to its asynchronous commands.
#include <memory>

#include "dialogs/file_dialogs.h"
#include "host/host.h"

namespace tavlo::dialogs {

// Native dialogs (GtkFileChooserNative, which goes through the desktop portal where one runs),
// parented to `window`. Callable from any thread: each call blocks until the user answers.
std::unique_ptr<FileDialogs> make_native_file_dialogs(host::Window& window);

// The scripted stand-in of the testing program, or nullptr when TAVLO_TEST_DIALOG_ANSWERS is
// unset (and always in the shipped program). Answers come from that JSON array in order (a path,
// or null for a cancelled dialog; cancelled once it runs out); with TAVLO_TEST_DIALOG_LOG set,
// each request is appended to that file as one JSON line.
std::unique_ptr<FileDialogs> make_scripted_file_dialogs();

// Runs every dialog of `inner` on the runtime's pool for blocking work, the calling task waiting.
std::unique_ptr<FileDialogs> run_on_blocking_pool(FileDialogs& inner, host::AsyncRuntime& runtime);

}  // namespace tavlo::dialogs
