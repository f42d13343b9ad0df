#pragma once
// The automation seam of the testing program (TAVLO_TEST_SEAMS=1): with TAVLO_TEST_CONTROL=stdio
// the program reads one JSON request per line on standard input and writes one JSON line per
// answer or event on standard output. In the shipped program every function here does nothing.
#include <optional>
#include <string>

#include "core/outcome.h"

namespace tavlo::host {
class App;
}

namespace tavlo::host::test_control {

void start(App& app);
void emit(const Json& event);
// A scripted answer to a native question (TAVLO_TEST_NATIVE_ANSWER=accept|reject), else nullopt.
std::optional<bool> scripted_answer(const std::string& title, const std::string& message);

}  // namespace tavlo::host::test_control
