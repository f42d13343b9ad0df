/*
 * Turns the JSCValues of a page call into Json, and an Outcome back into a JSCValue. On the way
 * in, arguments_from_page sends each property through value_from_page, which picks among plain
 * text, Base64 bytes, bodies or patches held in a BodyStash, and ordinary JSON. On the way out,
 * take_repeated_texts has to run before answer_for_page, because it empties the large texts the
 * call itself sent and yields the marks the envelope carries. An unreadable argument makes the
 * whole result nullopt. JSCValues returned by value_for_page and answer_for_page are owned by the
 * caller, while temporary ones sit in a Ref.
 */
#include "host/page_values.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "fs/unicode_text.h"

namespace tavlo::host {
namespace {

// These keys are recognised only on an argument itself, as the single property of an object. The
// same shape nested deeper goes through JSON and stays an ordinary object.
constexpr const char* kBytesKey = "$tavloBytes";
constexpr const char* kBodyKey = "$tavloBody";
constexpr const char* kBodyAgainKey = "$tavloBodyAgain";
constexpr const char* kBodyPatchKey = "$tavloBodyPatch";
// Below this a text costs less to send back than to compare.
constexpr std::size_t kLargeText = 64 * 1024;

// Takes ownership of a JSCValue reference for the scope.
struct Ref {
  // May be null; the destructor checks, so the result of a failed JSC call can be wrapped
  // directly.
  JSCValue* value;
  explicit Ref(JSCValue* v) : value(v) {}
  ~Ref() {
    if (value) g_object_unref(value);
  }
  // A copy would drop the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// Gives nullopt both when JSC yields no JSON text and when that text does not parse.
std::optional<Json> through_json(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad text comes back as a discarded value, so the g_free below is
  // still reached.
  Json parsed = Json::parse(text, nullptr, false);
  g_free(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// {"<key>": <value>}: an object of that one key only; its value, or null.
JSCValue* one_key_value(JSCValue* value, const char* key) {
  // JavaScript arrays count as objects too, hence the second test. The property returned further
  // down is a new reference that the caller must release.
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return nullptr;
  gchar** names = jsc_value_object_enumerate_properties(value);
  // `names` can be null for an object without enumerable properties. An object such as
  // {"$tavloBytes": "QUJD", "n": 1} fails here because of its second key and is read as plain
  // JSON.
  const bool one = names && names[0] && !names[1] && std::strcmp(names[0], key) == 0;
  g_strfreev(names);
  return one ? jsc_value_object_get_property(value, key) : nullptr;
}

// {"$tavloBytes": "<Base64>"}: how small byte arrays travel (script messages carry no typed arrays).
bool is_wire_bytes(JSCValue* value) {
  Ref text(one_key_value(value, kBytesKey));
  return text.value && jsc_value_is_string(text.value);
}

// {"$tavloBody": ["<token>", ...]}: a text or byte array posted beforehand, in pieces, as
// request bodies.
// {"$tavloBodyAgain": ["<token>", ...]}: the text an earlier call took by these tokens, sent
// again (see BodyStash::take_again).
const char* body_token_key(JSCValue* value) {
  // Returns the constant itself, so the caller learns which of the two forms it has; null means
  // neither.
  for (const char* key : {kBodyKey, kBodyAgainKey}) {
    Ref tokens(one_key_value(value, key));
    if (tokens.value && jsc_value_is_array(tokens.value)) return key;
  }
  return nullptr;
}

bool is_body_token(JSCValue* value) { return body_token_key(value) != nullptr; }

// Nullopt means the argument is unreadable. `gone` is raised only when a repeated text could not
// be found again, which lets the caller tell that case from a malformed one.
std::optional<Json> body_from_stash(JSCValue* value, BodyStash* stash, bool* gone = nullptr,
                                    std::vector<std::string>* text_tokens = nullptr) {
  if (!stash) return std::nullopt;
  const char* key = body_token_key(value);
  if (!key) return std::nullopt;
  Ref tokens_value(jsc_value_object_get_property(value, key));
  auto listed = through_json(tokens_value.value);
  if (!listed || !listed->is_array() || listed->empty()) return std::nullopt;
  std::vector<std::string> tokens;
  // An entry that is not a string becomes an empty token instead of being dropped, so the pieces
  // keep their count and order.
  for (const auto& token : *listed) tokens.push_back(token.is_string() ? token.get<std::string>() : std::string());
  const bool again = std::strcmp(key, kBodyAgainKey) == 0;
  auto body = again ? stash->take_again(tokens) : stash->take_pieces(tokens);
  if (!body) {
    if (again && gone) *gone = true;
    return std::nullopt;
  }
  if (body->kind == BodyKind::text) {
    // Tokens are reported for texts only. A byte array leaves the list empty, and
    // arguments_from_page then records nothing for it.
    if (text_tokens) *text_tokens = std::move(tokens);
    return Json(std::move(body->text));
  }
  return Json::binary(std::move(body->bytes));
}

// {"$tavloBodyPatch": {"base": ["<token>", ...], "name": ["<hex>"], "head": n, "tail": n,
// "middle": "<text>"}}: the kept text an earlier call took by `base`, with all but its first
// `head` and last `tail` UTF-16 units replaced by `middle` (see BodyStash::take_patched).
bool is_body_patch(JSCValue* value) {
  Ref patch(one_key_value(value, kBodyPatchKey));
  return patch.value && jsc_value_is_object(patch.value) && !jsc_value_is_array(patch.value);
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) out.push_back(item.is_string() ? item.get<std::string>() : std::string());
  return out;
}

std::optional<Json> patched_from_stash(JSCValue* value, BodyStash* stash, bool* gone,
                                       std::vector<std::string>* text_tokens) {
  if (!stash) return std::nullopt;
  Ref patch_value(jsc_value_object_get_property(value, kBodyPatchKey));
  auto patch = through_json(patch_value.value);
  if (!patch || !patch->is_object()) return std::nullopt;
  // Accepts non-negative whole numbers only: 12 passes, while -1, 1.5 or a missing key gives
  // nullopt and refuses the patch.
  const auto count = [&](const char* key) -> std::optional<std::size_t> {
    auto it = patch->find(key);
    if (it == patch->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::size_t>();
  };
  const auto head = count("head");
  const auto tail = count("tail");
  auto middle = patch->find("middle");
  auto base = patch->find("base");
  auto name = patch->find("name");
  if (!head || !tail || middle == patch->end() || !middle->is_string() || base == patch->end() || name == patch->end())
    return std::nullopt;
  TextPatch told;
  told.head = *head;
  told.tail = *tail;
  // Moved out of the parsed patch, since the middle may be large; `patch` must not be read for it
  // afterwards.
  told.middle = std::move(middle->get_ref<std::string&>());
  told.name = texts_of(*name);
  auto body = stash->take_patched(texts_of(*base), told);
  if (!body) {
    // Other errors from the stash refuse the argument without raising `gone`.
    if (gone && body.error() == kBodyNoLongerHeld) *gone = true;
    return std::nullopt;
  }
  // The patched text is recorded under its new name, not under the tokens of the base it was built
  // from.
  if (text_tokens) *text_tokens = std::move(told.name);
  return Json(std::move(body->text));
}

// The Base64 text of a 25 MiB file is 33 MiB: read whole as UTF-8 it would be copied once more
// at full size, so it is read and decoded in slices.
constexpr gint64 kBase64Slice = 4 * 1024 * 1024;  // a multiple of 4: slices decode on their own

// Decodes one slice onto the end of `out`. On failure `out` returns to its former length, so
// earlier slices are untouched.
bool append_base64(std::vector<std::uint8_t>& out, const char* chars, std::size_t size, bool last) {
  // Padding belongs at the very end only.
  if (!last && size > 0 && chars[size - 1] == '=') return false;
  const std::size_t at = out.size();
  // Room for the largest possible result, trimmed afterwards: 4 characters at offset 0 reserve 6
  // bytes, decode to 3, and the final resize leaves 3.
  out.resize(at + size / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium reports success even when it stops early at a foreign character,
  // so `end` has to be compared with the end of the input.
  const bool ok = sodium_base642bin(out.data() + at, out.size() - at, chars, size, nullptr, &length, &end,
                                    sodium_base64_VARIANT_ORIGINAL) == 0 &&
                  end == chars + size;
  out.resize(ok ? at + length : at);
  return ok;
}

// The length is measured by a small function run in the page's context, in UTF-16 units, which for
// Base64 equal bytes. If measuring fails, `total` is -1 and the text is decoded whole, as short
// texts are.
std::optional<Json> bytes_from_base64(JSCValue* text) {
  JSCContext* context = jsc_value_get_context(text);
  Ref length_of(jsc_context_evaluate(context, "(function (s) { return s.length; })", -1));
  Ref length_value(length_of.value && jsc_value_is_function(length_of.value)
                       ? jsc_value_function_call(length_of.value, JSC_TYPE_VALUE, text, G_TYPE_NONE)
                       : nullptr);
  const gint64 total = length_value.value && jsc_value_is_number(length_value.value)
                           ? static_cast<gint64>(jsc_value_to_double(length_value.value))
                           : -1;
  std::vector<std::uint8_t> bytes;
  if (total > kBase64Slice) {
    Ref slice_of(jsc_context_evaluate(context, "(function (s, a, b) { return s.substring(a, b); })", -1));
    if (!slice_of.value || !jsc_value_is_function(slice_of.value)) return std::nullopt;
    // Equals the most append_base64 asks for on the last slice, so Base64 input causes no
    // regrowth. A text of 5 MiB is cut at 4 MiB and reserves 3932160 + 3 bytes.
    bytes.reserve(static_cast<std::size_t>(total / 4 * 3 + 3));
    for (gint64 from = 0; from < total; from += kBase64Slice) {
      const gint64 to = std::min(total, from + kBase64Slice);
      // The arguments are variadic and G_TYPE_DOUBLE reads a double, so passing the gint64 without
      // the cast would be undefined behaviour.
      Ref slice(jsc_value_function_call(slice_of.value, JSC_TYPE_VALUE, text, G_TYPE_DOUBLE, static_cast<double>(from),
                                        G_TYPE_DOUBLE, static_cast<double>(to), G_TYPE_NONE));
      if (!slice.value || !jsc_value_is_string(slice.value)) return std::nullopt;
      GBytes* holder = jsc_value_to_string_as_bytes(slice.value);
      if (!holder) return std::nullopt;
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(holder, &size));
      // Only the slice that reaches `total` may end in padding. The characters belong to `holder`,
      // so it is released after decoding.
      const bool ok = append_base64(bytes, data ? data : "", size, to == total);
      g_bytes_unref(holder);
      if (!ok) return std::nullopt;
    }
    return Json::binary(std::move(bytes));
  }
  GBytes* holder = jsc_value_to_string_as_bytes(text);
  if (!holder) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(holder, &size));
  const bool ok = append_base64(bytes, data ? data : "", size, true);
  g_bytes_unref(holder);
  if (!ok) return std::nullopt;
  return Json::binary(std::move(bytes));
}

// Strings are tested first and JSON is the fallback. With a null `stash`, posted bodies and
// patches are refused.
std::optional<Json> value_from_page(JSCValue* value, BodyStash* stash, bool* gone,
                                    std::vector<std::string>* text_tokens = nullptr) {
  if (jsc_value_is_string(value)) {
    // As bytes with their length: a NUL inside the text must not cut it short.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    Json out = std::string(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
  }
  if (is_wire_bytes(value)) {
    Ref text(jsc_value_object_get_property(value, kBytesKey));
    return bytes_from_base64(text.value);
  }
  if (is_body_token(value)) return body_from_stash(value, stash, gone, text_tokens);
  if (is_body_patch(value)) return patched_from_stash(value, stash, gone, text_tokens);
  return through_json(value);
}

// Returns a new reference. `top` lets an object's direct children be converted one by one, so
// large texts and byte arrays there skip JSON; objects below that level go through it whole.
JSCValue* value_for_page(JSCContext* context, const Json& value, bool top) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // jsc_value_new_string takes a null-terminated text, so one with an inner NUL would be cut
    // short. It falls through to the JSON path, which escapes it.
    if (is_valid_utf8(text) && text.find('\0') == std::string::npos) return jsc_value_new_string(context, text.c_str());
  } else if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // The length macro counts the terminating null: 5 bytes need 8 characters plus 1. Reading
    // through c_str() below therefore stops at the right place.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    JSCValue* wire = jsc_value_new_object(context, nullptr, nullptr);
    Ref encoded(jsc_value_new_string(context, text.c_str()));
    jsc_value_object_set_property(wire, kBytesKey, encoded.value);
    return wire;
  } else if (value.is_object() && top) {
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    for (const auto& [key, child] : value.items()) {
      Ref converted(value_for_page(context, child, false));
      jsc_value_object_set_property(object, key.c_str(), converted.value);
    }
    return object;
  } else if (value.is_null()) {
    return jsc_value_new_null(context);
  }
  // Everything else, and texts that need escaping, through JSON (invalid UTF-8 becomes U+FFFD).
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  JSCValue* parsed = jsc_value_new_from_json(context, text.c_str());
  return parsed ? parsed : jsc_value_new_null(context);
}

}  // namespace

// Missing arguments are a valid call and give a JSON null; nullopt means the call has to be
// refused.
std::optional<Json> arguments_from_page(JSCValue* args, BodyStash* stash, bool* body_gone,
                                        std::vector<TakenText>* taken) {
  if (!args || jsc_value_is_undefined(args) || jsc_value_is_null(args)) return Json(nullptr);
  if (!jsc_value_is_object(args) || jsc_value_is_array(args) || jsc_value_is_typed_array(args) ||
      jsc_value_is_function(args)) {
    return value_from_page(args, nullptr, nullptr);
  }
  Json out = Json::object();
  gchar** names = jsc_value_object_enumerate_properties(args);
  // Once false it stays false, but the loop runs on to take the remaining posted bodies out of the
  // stash.
  bool readable = true;
  for (gchar** name = names; name && *name; ++name) {
    Ref value(jsc_value_object_get_property(args, *name));
    if (!value.value || jsc_value_is_undefined(value.value)) continue;  // as JSON leaves it out
    if (!readable) {
      // The call is refused; its other posted bodies are not left waiting.
      if (is_body_token(value.value)) body_from_stash(value.value, stash);
      continue;
    }
    std::vector<std::string> tokens;
    auto converted = value_from_page(value.value, stash, body_gone, &tokens);
    if (converted) out[*name] = std::move(*converted);
    else readable = false;
    // `converted` still tests true after the move above, because moving out the contained value
    // does not empty the optional.
    if (converted && taken && !tokens.empty()) taken->push_back({*name, std::move(tokens)});
  }
  g_strfreev(names);
  if (!readable) return std::nullopt;
  return out;
}

// Changes `value` in place and maps each emptied key to the argument holding the same text. If
// value.text equals a 100 KiB args.content, the result is {"text": "content"} and value.text is
// left as "". Only direct children are compared, and the first equal argument wins.
Json take_repeated_texts(Json& value, const Json& args) {
  Json repeats = Json::object();
  if (!value.is_object() || !args.is_object()) return repeats;
  for (auto& [key, child] : value.items()) {
    if (!child.is_string()) continue;
    std::string& text = child.get_ref<std::string&>();
    if (text.size() < kLargeText) continue;
    for (const auto& [name, argument] : args.items()) {
      if (!argument.is_string() || argument.get_ref<const std::string&>() != text) continue;
      repeats[key] = name;
      // Swapping with a temporary frees the buffer at once, whereas clear() may keep its capacity.
      std::string().swap(text);  // given back now: it may be 100 MiB
      break;
    }
  }
  return repeats;
}

// Builds {"ok": true, "value": ...} or {"ok": false, "error": ...}. `repeats` is added only to a
// successful answer that has marks; without them an emptied text would look like a truly empty
// one.
JSCValue* answer_for_page(JSCContext* context, const Outcome& outcome, const Json& repeats) {
  JSCValue* envelope = jsc_value_new_object(context, nullptr, nullptr);
  Ref ok(jsc_value_new_boolean(context, outcome.is_ok()));
  jsc_value_object_set_property(envelope, "ok", ok.value);
  if (!outcome.is_ok()) {
    Ref payload(value_for_page(context, Json(outcome.error()), true));
    jsc_value_object_set_property(envelope, "error", payload.value);
    return envelope;
  }
  Ref payload(value_for_page(context, outcome.value(), true));
  jsc_value_object_set_property(envelope, "value", payload.value);
  if (repeats.is_object() && !repeats.empty()) {
    Ref marks(jsc_value_new_from_json(context, repeats.dump().c_str()));
    jsc_value_object_set_property(envelope, "repeats", marks.value);
  }
  return envelope;
}

}  // namespace tavlo::host
