"use strict";
// CSV text -> {headers, rows}. Loaded both by the page and by the one-shot parse worker,
// so it defines plain globals only and touches nothing else.

const CSV_DELIMITER_CANDIDATES = [",", ";", "\t", "|"];

// Counts each candidate outside double quotes; the highest count wins and ties keep
// the earlier candidate, so a line without any candidate gives ",".
function detectCsvDelimiter(firstLine) {
  const line = firstLine == null ? "" : String(firstLine);
  const counts = [0, 0, 0, 0];
  let quoted = false;
  for (let i = 0; i < line.length; i += 1) {
    const ch = line.charCodeAt(i);
    if (ch === 34) {
      if (quoted && line.charCodeAt(i + 1) === 34) {
        i += 1;
      } else {
        quoted = !quoted;
      }
    } else if (!quoted) {
      if (ch === 44) counts[0] += 1;
      else if (ch === 59) counts[1] += 1;
      else if (ch === 9) counts[2] += 1;
      else if (ch === 124) counts[3] += 1;
    }
  }
  let best = 0;
  for (let k = 1; k < counts.length; k += 1) {
    if (counts[k] > counts[best]) best = k;
  }
  return CSV_DELIMITER_CANDIDATES[best];
}

// The delimiter the parser uses for a whole text: the one its first line (BOM aside) suggests.
// The import reads amounts by it, so the page asks here rather than guessing again.
function csvTextDelimiter(text) {
  const source = text == null ? "" : String(text);
  const start = source.charCodeAt(0) === 0xfeff ? 1 : 0;
  const feed = source.indexOf("\n", start);
  let firstLine = feed === -1 ? source.slice(start) : source.slice(start, feed);
  if (firstLine.charCodeAt(firstLine.length - 1) === 13) firstLine = firstLine.slice(0, -1);
  return detectCsvDelimiter(firstLine);
}

function csvLineNumberAt(text, index) {
  let line = 1;
  let at = text.indexOf("\n");
  while (at !== -1 && at < index) {
    line += 1;
    at = text.indexOf("\n", at + 1);
  }
  return line;
}

function csvParseError(text, index, what) {
  const error = new Error(`CSV row ${csvLineNumberAt(text, index).toLocaleString("en-US")} ${what}`);
  error.code = "CSV_PARSE_FAILED";
  return error;
}

// The first bytes of a chosen file: NUL bytes or bytes that are not UTF-8 mean a binary file
// (a renamed picture or archive), which is no CSV whatever its name says.
const CSV_TEXT_SNIFF_BYTES = 8192;

function looksLikeCsvTextBytes(bytes) {
  const head = bytes.subarray(0, CSV_TEXT_SNIFF_BYTES);
  if (head.indexOf(0) !== -1) return false;
  try {
    // stream: a character cut at the end of the sample is not an error
    new TextDecoder("utf-8", { fatal: true }).decode(head, { stream: true });
    return true;
  } catch {
    return false;
  }
}

function csvRowIsBlank(cells, count) {
  for (let i = 0; i < count; i += 1) {
    const cell = cells[i];
    if (cell.length === 0) continue;
    // Most cells start with a visible character; trim only the rest.
    if (cell.charCodeAt(0) > 32 && cell.charCodeAt(0) < 127) return false;
    if (cell.trim().length > 0) return false;
  }
  return true;
}

// Blank rows are dropped wherever they stand; the first row kept is the header row.
function csvKeepRow(parsed, cells, count) {
  if (csvRowIsBlank(cells, count)) return;
  if (parsed.headers === null) {
    parsed.headers = cells.slice(0, count).map((cell) => cell.trim());
  } else {
    parsed.rows.push(csvRowCopy(cells, count));
  }
}

// An array literal of the exact length lets the engine place rows that all survive straight
// where long-lived objects go; wider rows fall back to a plain copy.
function csvRowCopy(cells, count) {
  switch (count) {
    case 1: return [cells[0]];
    case 2: return [cells[0], cells[1]];
    case 3: return [cells[0], cells[1], cells[2]];
    case 4: return [cells[0], cells[1], cells[2], cells[3]];
    case 5: return [cells[0], cells[1], cells[2], cells[3], cells[4]];
    case 6: return [cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]];
    case 7: return [cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6]];
    case 8: return [cells[0], cells[1], cells[2], cells[3], cells[4], cells[5], cells[6], cells[7]];
    default: return cells.slice(0, count);
  }
}

// One pass over the text. Plain fields are cut out with indexOf between cached positions of
// the next delimiter, line feed, quote and carriage return; only fields holding a quote walk
// character by character. A carriage return outside quotes is dropped only as part of CR LF
// (or at the very end): a bare CR would otherwise glue every line of the file into one row,
// and an unclosed quote would swallow the rest of the file into one field, so both throw. The
// unclosed quote is reported where it opened: when a quote spans lines and closes just before
// more text, the quotes paired up wrongly, and that first such quote is the one left open.
//
// Cells of the current row collect in one reused scratch array and each finished row is copied
// out at its exact length: rows grown by push carry spare capacity that the garbage collector
// then copies for every one of up to 250,000 rows.
function parseCsvRecords(text) {
  let source = text == null ? "" : String(text);
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);
  const length = source.length;

  const delimiter = csvTextDelimiter(source);
  const delimCode = delimiter.charCodeAt(0);

  const parsed = { headers: null, rows: [] };
  const row = [];
  let cellCount = 0;
  let pos = 0;
  let nextDelim = -2;
  let nextFeed = -2;
  let nextQuote = -2;
  let nextReturn = -2;
  let strayQuote = -1;
  const unterminated = (quoteStart) => csvParseError(source, strayQuote !== -1 ? strayQuote : quoteStart,
    "has an unterminated quoted field: the quote opened there is never closed.");

  while (pos < length) {
    if (nextDelim !== -1 && nextDelim < pos) nextDelim = source.indexOf(delimiter, pos);
    if (nextFeed !== -1 && nextFeed < pos) nextFeed = source.indexOf("\n", pos);
    if (nextQuote !== -1 && nextQuote < pos) nextQuote = source.indexOf('"', pos);
    if (nextReturn !== -1 && nextReturn < pos) nextReturn = source.indexOf("\r", pos);

    let end = length;
    if (nextDelim !== -1) end = nextDelim;
    if (nextFeed !== -1 && nextFeed < end) end = nextFeed;

    if (nextQuote === -1 || nextQuote >= end) {
      // Plain field.
      let fieldEnd = end;
      if (nextReturn !== -1 && nextReturn < end) {
        if (nextReturn === end - 1 && (end === nextFeed || end === length)) {
          fieldEnd = end - 1;
        } else {
          throw csvParseError(source, nextReturn, "ends in a bare carriage return (CR) line break. Save the file with LF or CR LF line endings.");
        }
      }
      row[cellCount++] = source.slice(pos, fieldEnd);
      if (end === length) {
        pos = length;
        break;
      }
      pos = end + 1;
      if (end !== nextDelim) {
        csvKeepRow(parsed, row, cellCount);
        cellCount = 0;
      } else if (pos === length) {
        // "a,b," at the very end: the last, empty field still belongs to the row.
        row[cellCount++] = "";
      }
      continue;
    }

    // Quoted field: the common shape "..." followed by a delimiter, a line break or the end.
    if (nextQuote === pos) {
      const close = source.indexOf('"', pos + 1);
      if (close === -1) throw unterminated(pos);
      const after = close + 1 < length ? source.charCodeAt(close + 1) : -1;
      if (after === delimCode || after === 10 || after === -1 || (after === 13 && (close + 2 === length || source.charCodeAt(close + 2) === 10))) {
        row[cellCount++] = source.slice(pos + 1, close);
        if (after === -1) {
          pos = length;
          break;
        }
        if (after === 13) {
          pos = close + 3;
          csvKeepRow(parsed, row, cellCount);
          cellCount = 0;
          continue;
        }
        pos = close + 2;
        if (after === 10) {
          csvKeepRow(parsed, row, cellCount);
          cellCount = 0;
        } else if (pos === length) {
          row[cellCount++] = "";
        }
        continue;
      }
    }

    // General field with quotes anywhere: character by character.
    let field = "";
    let segment = pos;
    let i = pos;
    let quoted = false;
    let quoteStart = -1;
    let rowEnded = false;
    let fieldClosed = false;
    while (i < length) {
      const ch = source.charCodeAt(i);
      if (quoted) {
        const close = source.indexOf('"', i);
        if (close === -1) throw unterminated(quoteStart);
        field += source.slice(segment, close);
        const after = close + 1 < length ? source.charCodeAt(close + 1) : 10;
        if (after === 34) {
          field += '"';
          i = close + 2;
        } else {
          if (strayQuote === -1 && after !== delimCode && after !== 10 && after !== 13) {
            const feed = source.indexOf("\n", quoteStart);
            if (feed !== -1 && feed < close) strayQuote = quoteStart;
          }
          quoted = false;
          i = close + 1;
        }
        segment = i;
        continue;
      }
      if (ch === 34) {
        field += source.slice(segment, i);
        quoted = true;
        quoteStart = i;
        i += 1;
        segment = i;
      } else if (ch === delimCode) {
        field += source.slice(segment, i);
        i += 1;
        fieldClosed = true;
        break;
      } else if (ch === 10) {
        field += source.slice(segment, i);
        i += 1;
        fieldClosed = true;
        rowEnded = true;
        break;
      } else if (ch === 13) {
        const next = i + 1 < length ? source.charCodeAt(i + 1) : 10;
        if (next !== 10) throw csvParseError(source, i, "ends in a bare carriage return (CR) line break. Save the file with LF or CR LF line endings.");
        field += source.slice(segment, i);
        i += 1;
        segment = i;
      } else {
        i += 1;
      }
    }
    if (quoted) throw unterminated(quoteStart);
    if (!fieldClosed) field += source.slice(segment, i);
    row[cellCount++] = field;
    pos = i;
    if (rowEnded) {
      csvKeepRow(parsed, row, cellCount);
      cellCount = 0;
    } else if (fieldClosed && pos === length) {
      row[cellCount++] = "";
    }
  }
  if (cellCount > 0) csvKeepRow(parsed, row, cellCount);

  if (parsed.headers === null) parsed.headers = [];
  return parsed;
}
