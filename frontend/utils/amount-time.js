"use strict";
// Amounts as exact decimal text, times as epoch milliseconds, and the small text helpers
// every data-model script shares. Pure functions except refreshGlobalTimeBounds.

// C0 controls and DEL never belong in a label: a NUL or an escape byte would reach stored files
// and exports as it is.
const LABEL_CONTROL_CHAR_RE = /[\u0000-\u001f\u007f]/;
const LABEL_CONTROL_CHARS_RE = /[\u0000-\u001f\u007f]+/g;

function cleanLabel(value) {
  if (typeof value === "string") {
    // Most texts start and end with a printable ASCII character, which trim never removes:
    // those skip the trim call, the cost of most of the many calls on each record. A control
    // character inside still has to go.
    const last = value.charCodeAt(value.length - 1);
    if (last > 32 && last < 127) {
      const first = value.charCodeAt(0);
      if (first > 32 && first < 127 && !LABEL_CONTROL_CHAR_RE.test(value)) return value;
    }
    return dropLabelControlChars(value).trim();
  }
  if (value === null || value === undefined || value === false || value === 0) return "";
  return dropLabelControlChars(String(value)).trim();
}

function dropLabelControlChars(text) {
  return LABEL_CONTROL_CHAR_RE.test(text) ? text.replace(LABEL_CONTROL_CHARS_RE, "") : text;
}

// Cuts text to at most maxLength UTF-16 units without splitting a surrogate pair: a lone
// surrogate makes the saved JSON invalid for the backend's strict reader.
function truncateTextKeepingCodePoints(text, maxLength) {
  const value = String(text ?? "");
  const limit = Math.max(0, Math.floor(Number(maxLength) || 0));
  if (value.length <= limit) return value;
  let end = limit;
  if (end > 0) {
    const last = value.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  }
  return value.slice(0, end);
}

// Reads a number field: null, absent and the empty text are absent (NaN), never zero.
function readOptionalNumberField(value) {
  if (value === null || value === undefined) return NaN;
  if (typeof value === "number") return value;
  if (typeof value === "string") {
    const text = value.trim();
    return text === "" ? NaN : Number(text);
  }
  if (typeof value === "bigint") return Number(value);
  return NaN;
}

const EXACT_PLAIN_DECIMAL_RE = /^([+-]?)(\d+)(?:\.(\d+))?$/;
const EXACT_GROUPED_DECIMAL_RE = /^[+-]?\d{1,3}(?:,\d{3})+(?:\.\d+)?$/;
const EXACT_NUMBER_LITERAL_RE = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;
const EXACT_RADIX_INTEGER_RE = /^0[xX][0-9a-fA-F]+$|^0[oO][0-7]+$|^0[bB][01]+$/;

function canonicalDecimalFromParts(sign, intDigits, fracDigits) {
  let intPart = String(intDigits || "").replace(/^0+(?=\d)/, "");
  if (intPart === "") intPart = "0";
  const frac = String(fracDigits || "").replace(/0+$/, "");
  const body = frac ? `${intPart}.${frac}` : intPart;
  if (intPart === "0" && !frac) return "0";
  return sign === "-" ? `-${body}` : body;
}

// Exponent forms are shifted on the digits themselves, so no amount passes through a double.
// What the shortest Number text would write with an exponent (>= 1e21, below 1e-6) stays unread.
function exactDecimalFromLiteral(text) {
  const match = EXACT_NUMBER_LITERAL_RE.exec(text);
  if (!match) return "";
  const sign = match[1];
  const intDigits = match[2] || "";
  const fracDigits = match[3] || "";
  if (!intDigits && !fracDigits) return "";
  const exponent = match[4] === undefined ? 0 : Number(match[4]);
  if (!Number.isFinite(exponent)) return "";
  const allDigits = intDigits + fracDigits;
  const firstNonZero = allDigits.search(/[1-9]/);
  if (firstNonZero < 0) return "0";
  // Position of the decimal point counted from the first significant digit.
  const pointAfter = intDigits.length + exponent - firstNonZero;
  if (pointAfter > 21 || pointAfter < -5) return "";
  const significant = allDigits.slice(firstNonZero).replace(/0+$/, "");
  let intPart;
  let fracPart;
  if (pointAfter <= 0) {
    intPart = "0";
    fracPart = "0".repeat(-pointAfter) + significant;
  } else if (pointAfter >= significant.length) {
    intPart = significant + "0".repeat(pointAfter - significant.length);
    fracPart = "";
  } else {
    intPart = significant.slice(0, pointAfter);
    fracPart = significant.slice(pointAfter);
  }
  return canonicalDecimalFromParts(sign, intPart, fracPart);
}

// Text already in the form normalizeExactDecimalText gives ("-0" aside, which it gives as "0"):
// most calls are handed an amount a first call made, and give it back as it is.
const EXACT_CANONICAL_DECIMAL_RE = /^-?(?:0|[1-9]\d*)(?:\.\d*[1-9])?$/;

function normalizeExactDecimalText(value) {
  if (typeof value === "string" && EXACT_CANONICAL_DECIMAL_RE.test(value) && value !== "-0") return value;
  if (value === null || value === undefined) return "";
  let text = (typeof value === "string" ? value : String(value)).trim();
  if (text === "") return "";
  if (text.indexOf(",") >= 0) {
    // A comma groups thousands only in valid three-digit groups; a lone comma without a dot
    // is a decimal comma; anything else is not an amount ("1,5" is never fifteen).
    if (EXACT_GROUPED_DECIMAL_RE.test(text)) {
      text = text.replace(/,/g, "");
    } else if (text.indexOf(",") === text.lastIndexOf(",") && text.indexOf(".") < 0) {
      text = text.replace(",", ".");
    } else {
      return "";
    }
  }
  const plain = EXACT_PLAIN_DECIMAL_RE.exec(text);
  if (plain) return canonicalDecimalFromParts(plain[1], plain[2], plain[3]);
  if (EXACT_RADIX_INTEGER_RE.test(text)) {
    try {
      return BigInt(text).toString();
    } catch (error) {
      return "";
    }
  }
  return exactDecimalFromLiteral(text);
}

function countDecimalFractionDigits(value) {
  const text = normalizeExactDecimalText(value);
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
}

function decimalTextToApproxNumber(value) {
  const text = normalizeExactDecimalText(value);
  return text === "" ? NaN : Number(text);
}

// A loose number inside free text: grouped or plain digits, a decimal point or decimal comma,
// an exponent. It must stand alone, so "1,234,5" yields nothing rather than a stray "5".
const LOOSE_AMOUNT_TOKEN_RE = /(?<![\d.,])[+-]?(?:\d{1,3}(?:,\d{3})+(?:\.\d+)?|\d+(?:[.,]\d+)?)(?:[eE][+-]?\d+)?(?![\d,]|\.\d)/g;

function buildExactDecimalAmount(rawValue) {
  let exactText = normalizeExactDecimalText(rawValue);
  if (!exactText && rawValue !== null && rawValue !== undefined) {
    const text = String(rawValue);
    const tokens = text.match(LOOSE_AMOUNT_TOKEN_RE);
    if (tokens && tokens.length) exactText = normalizeExactDecimalText(tokens[tokens.length - 1]);
  }
  if (!exactText) return { exactText: "", approxValue: NaN, decimals: null };
  return {
    exactText,
    approxValue: Number(exactText),
    decimals: countDecimalFractionDigits(exactText),
  };
}

// Amounts written the European way. "." thousands groups before one "," fraction can only be
// a decimal comma; a bare "digits,digits" is one only where ";" separates the cells, since a
// comma-separated export writes "1,250" for twelve hundred and fifty.
const DECIMAL_COMMA_GROUPED_RE = /^([+-]?)(\d{1,3}(?:\.\d{3})+),(\d+)$/;
const DECIMAL_COMMA_PLAIN_RE = /^([+-]?)(\d+),(\d+)$/;

function buildDelimitedFileAmount(rawValue, delimiter) {
  const text = rawValue === null || rawValue === undefined ? "" : String(rawValue).trim();
  let match = DECIMAL_COMMA_GROUPED_RE.exec(text);
  if (match) match = [match[0], match[1], match[2].replace(/\./g, ""), match[3]];
  else if (delimiter === ";") match = DECIMAL_COMMA_PLAIN_RE.exec(text);
  if (!match) return buildExactDecimalAmount(rawValue);
  const exactText = canonicalDecimalFromParts(match[1], match[2], match[3]);
  return { exactText, approxValue: Number(exactText), decimals: countDecimalFractionDigits(exactText) };
}

function groupAmountThousands(intDigits) {
  return intDigits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

// Rounds the magnitude of a canonical decimal text half-up to `digits` fraction digits.
function roundExactDecimalText(text, digits) {
  const negative = text.startsWith("-");
  const body = negative ? text.slice(1) : text;
  const dot = body.indexOf(".");
  let intPart = dot < 0 ? body : body.slice(0, dot);
  let fracPart = dot < 0 ? "" : body.slice(dot + 1);
  if (fracPart.length > digits) {
    const roundUp = fracPart.charCodeAt(digits) >= 53; // "5"
    fracPart = fracPart.slice(0, digits);
    if (roundUp) {
      const joined = (intPart + fracPart).split("");
      let index = joined.length - 1;
      while (index >= 0) {
        if (joined[index] === "9") {
          joined[index] = "0";
          index -= 1;
        } else {
          joined[index] = String.fromCharCode(joined[index].charCodeAt(0) + 1);
          break;
        }
      }
      let digitsText = joined.join("");
      if (index < 0) digitsText = `1${digitsText}`;
      intPart = digitsText.slice(0, digitsText.length - fracPart.length);
      fracPart = digitsText.slice(digitsText.length - fracPart.length);
    }
  }
  fracPart = fracPart.replace(/0+$/, "");
  intPart = intPart.replace(/^0+(?=\d)/, "") || "0";
  const isZero = intPart === "0" && fracPart === "";
  return { negative: negative && !isZero, intPart, fracPart };
}

const AMOUNT_NUMBER_FORMATS = new Map();

function getAmountNumberFormat(digits) {
  let format = AMOUNT_NUMBER_FORMATS.get(digits);
  if (!format) {
    format = new Intl.NumberFormat("en-US", { minimumFractionDigits: 0, maximumFractionDigits: digits });
    AMOUNT_NUMBER_FORMATS.set(digits, format);
  }
  return format;
}

function formatAmountValue(value, exactText, maxFractionDigits) {
  let base;
  if (maxFractionDigits === undefined || maxFractionDigits === null) base = 3;
  else if (typeof maxFractionDigits !== "number" || Number.isNaN(maxFractionDigits)) base = 0;
  else base = Math.min(18, Math.max(0, Math.floor(maxFractionDigits)));
  const givenExact = cleanLabel(exactText);
  const normalizedExact = givenExact ? normalizeExactDecimalText(givenExact) : "";
  const reference = normalizedExact
    || (typeof value === "number" && Number.isFinite(value) ? normalizeExactDecimalText(String(value)) : "");
  let digits = base;
  if (reference) {
    const body = reference.replace(/^-/, "");
    const dot = body.indexOf(".");
    if (dot >= 0 && body.slice(0, dot) === "0") {
      const firstNonZero = body.slice(dot + 1).search(/[1-9]/);
      if (firstNonZero >= 0) digits = Math.max(base, Math.min(18, firstNonZero + 3));
    }
  }
  if (givenExact) {
    if (!normalizedExact) return "-";
    const rounded = roundExactDecimalText(normalizedExact, digits);
    const grouped = groupAmountThousands(rounded.intPart) + (rounded.fracPart ? `.${rounded.fracPart}` : "");
    return rounded.negative ? `-${grouped}` : grouped;
  }
  if (typeof value !== "number" || !Number.isFinite(value)) return "-";
  return getAmountNumberFormat(digits).format(value === 0 ? 0 : value);
}

function hasNonZeroAmount(value, exactText) {
  const exact = normalizeExactDecimalText(exactText);
  if (exact) return exact !== "0";
  return typeof value === "number" && Number.isFinite(value) && value !== 0;
}

function hasDisplayAmountData(value, exactText) {
  if (normalizeExactDecimalText(exactText)) return true;
  return typeof value === "number" && Number.isFinite(value);
}

const TIME_PLAIN_NUMBER_RE = /^[+-]?(\d+)(?:\.\d*)?$/;
// Day-first wherever it is written; without a zone it is UTC like the program's own form.
const TIME_DOTTED_UTC_RE = /^(\d{2})\.(\d{2})\.(\d{4}) (\d{2}):(\d{2})(?::(\d{2}))?(?: utc)?$/i;
// Year-first dates with optional time and zone; written out by hand so a text without a
// zone is read as UTC on every machine, not in the machine's own zone.
const TIME_YEAR_FIRST_RE = /^(\d{4})([-/.])(\d{1,2})(?:\2(\d{1,2}))?(?:(?:T|\s+)(\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|UTC|GMT|[+-]\d{2}(?::?\d{2})?)?$/i;
const TIME_ZONE_MARK_RE = /\dZ\b|\b(?:UTC|GMT|UT|[ECMP][SD]T)\b|[+-]\d{2}:?\d{2}\s*(?:\([^)]*\))?\s*$/i;

function utcFromComponents(year, month, day, hour, minute, second, millis) {
  const time = Date.UTC(year, month - 1, day, hour, minute, second, millis);
  const date = new Date(time);
  if (
    date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day
    || date.getUTCHours() !== hour || date.getUTCMinutes() !== minute || date.getUTCSeconds() !== second
  ) {
    return NaN;
  }
  return time;
}

function parseTimeValue(value) {
  const text = cleanLabel(value);
  if (text === "") return NaN;
  const asNumber = Number(text);
  if (Number.isFinite(asNumber)) {
    // Only the integer digits tell seconds from milliseconds: "1700000000.5" is seconds.
    const plain = TIME_PLAIN_NUMBER_RE.exec(text);
    const length = plain ? plain[1].length : text.length;
    if (length === 10) return asNumber * 1000;
    if (length >= 11 && length <= 13) return asNumber;
  }
  const dotted = TIME_DOTTED_UTC_RE.exec(text);
  if (dotted) {
    return utcFromComponents(
      Number(dotted[3]), Number(dotted[2]), Number(dotted[1]),
      Number(dotted[4]), Number(dotted[5]), Number(dotted[6] || 0), 0,
    );
  }
  const yearFirst = TIME_YEAR_FIRST_RE.exec(text);
  if (yearFirst) {
    const fraction = yearFirst[8] ? Number(`0.${yearFirst[8]}`) * 1000 : 0;
    const base = utcFromComponents(
      Number(yearFirst[1]), Number(yearFirst[3]), Number(yearFirst[4] || 1),
      Number(yearFirst[5] || 0), Number(yearFirst[6] || 0), Number(yearFirst[7] || 0), 0,
    );
    if (!Number.isFinite(base)) return NaN;
    if (yearFirst[5] !== undefined && Number(yearFirst[5]) > 23) return NaN;
    let offsetMinutes = 0;
    const zone = (yearFirst[9] || "").toUpperCase();
    if (zone && zone !== "Z" && zone !== "UTC" && zone !== "GMT") {
      const digits = zone.slice(1).replace(":", "");
      const hours = Number(digits.slice(0, 2));
      const minutes = digits.length > 2 ? Number(digits.slice(2, 4)) : 0;
      if (hours > 23 || minutes > 59) return NaN;
      offsetMinutes = (hours * 60 + minutes) * (zone[0] === "-" ? -1 : 1);
    }
    return base + Math.floor(fraction) - offsetMinutes * 60000;
  }
  const parsed = Date.parse(text);
  if (!Number.isFinite(parsed)) return NaN;
  // A bare four-digit year is an ISO date, read as UTC already.
  if (TIME_ZONE_MARK_RE.test(text) || /^\d{4}$/.test(text)) return parsed;
  // The host parser read a zone-less text in the machine's zone; move it back to UTC.
  const offset = new Date(parsed).getTimezoneOffset();
  return parsed - offset * 60000;
}

// A Date for an epoch-millisecond time, or null when the time is not representable.
function toValidDate(ms) {
  if (typeof ms !== "number" || !Number.isFinite(ms)) return null;
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? null : date;
}

function formatUtcDateTime(ms) {
  const date = toValidDate(ms);
  if (!date) return "";
  const two = (n) => String(n).padStart(2, "0");
  const year = date.getUTCFullYear();
  const yearText = year < 0 ? `-${String(-year).padStart(4, "0")}` : String(year).padStart(4, "0");
  return `${two(date.getUTCDate())}.${two(date.getUTCMonth() + 1)}.${yearText} ${two(date.getUTCHours())}:${two(date.getUTCMinutes())} UTC`;
}

function refreshGlobalTimeBounds() {
  if (typeof state === "undefined" || !state) return;
  let min = Infinity;
  let max = -Infinity;
  const list = Array.isArray(state.transactions) ? state.transactions : [];
  for (const tx of list) {
    const time = tx ? tx.timeMs : NaN;
    if (typeof time === "number" && Number.isFinite(time)) {
      if (time < min) min = time;
      if (time > max) max = time;
    }
  }
  if (!state.meta || typeof state.meta !== "object") state.meta = {};
  state.meta.timeMin = Number.isFinite(min) ? min : null;
  state.meta.timeMax = Number.isFinite(max) ? max : null;
  if (typeof refreshTimeRangeLabel === "function") refreshTimeRangeLabel();
}
