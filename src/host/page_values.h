#pragma once
// Values between the page and the host without one JSON text for the whole call. Calls carry
// snapshot texts of up to 100 MiB and byte arrays of up to 25 MiB; written as one JSON text and
// read back with a JSON reader they cost seconds. So the page posts its call as a structured
// object and the host reads the top-level arguments directly: texts as texts, and byte arrays,
// which the page sends as Base64 text in a one-key object {"$tavloBytes": "..."} (script
// messages carry no typed arrays), as one binary value. Answers are built the same way, binary
// values going back in that one-key form. Deeper values go through JSON, which keeps their
// meaning exactly: no command takes or answers large values below the top level.
#include <webkit2/webkit2.h>

#include <optional>

#include "core/outcome.h"

namespace tavlo::host {

// The call's arguments as JSON: null for absent, binary values for byte arrays. nullopt when a
// value cannot be read at all (or its Base64 is broken).
std::optional<Json> arguments_from_page(JSCValue* args);

// {ok: true, value} or {ok: false, error} in the page's context.
JSCValue* answer_for_page(JSCContext* context, const Outcome& outcome);

}  // namespace tavlo::host
