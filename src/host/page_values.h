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
#include <string>
#include <vector>

#include "bridge/body_stash.h"
#include "core/outcome.h"

namespace tavlo::host {

// A text the call took from the stash: its argument key and the tokens it was taken by, so that
// the text can be handed back once the command is done with it (see BodyStash::keep).
struct TakenText {
  std::string key;
  std::vector<std::string> tokens;
};

// The call's arguments as JSON: null for absent, binary values for byte arrays. A top-level
// {"$tavloBody": "<token>"} is the text or byte array the page posted beforehand, taken out of
// `stash` (see bridge/body_stash.h). nullopt when a value cannot be read at all (its Base64 is
// broken, or its token is unknown, used or stale); every token the call names is used up either way.
// `body_gone` is set when the call names a kept text the stash no longer holds; `taken` lists the
// texts taken from the stash.
std::optional<Json> arguments_from_page(JSCValue* args, BodyStash* stash = nullptr, bool* body_gone = nullptr,
                                        std::vector<TakenText>* taken = nullptr);

// An answer that repeats a large text of its call unchanged (the recovery journal answers its
// snapshot) need not carry it back: the page already has it. Each such top-level text of `value`
// is emptied, and the answer maps its key to the argument key whose text the page puts back.
// Compared byte for byte, and only when the sizes agree.
Json take_repeated_texts(Json& value, const Json& args);

// {ok: true, value} or {ok: false, error} in the page's context, with "repeats" (from
// take_repeated_texts) when it is not empty.
JSCValue* answer_for_page(JSCContext* context, const Outcome& outcome, const Json& repeats = Json::object());

}  // namespace tavlo::host
