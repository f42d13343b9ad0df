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

function csvRowIsBlank(cells) {
  for (let i = 0; i < cells.length; i += 1) {
    const cell = cells[i];
    if (cell.length === 0) continue;
    // Most cells start with a visible character; trim only the rest.
    if (cell.charCodeAt(0) > 32 && cell.charCodeAt(0) < 127) return false;
    if (cell.trim().length > 0) return false;
  }
  return true;
}

// One pass over the text. Plain fields are cut out with indexOf between cached positions of
// the next delimiter, line feed, quote and carriage return; only fields holding a quote walk
// character by character. A carriage return outside quotes is dropped only as part of CR LF
// (or at the very end): a bare CR would otherwise glue every line of the file into one row,
// and an unclosed quote would swallow the rest of the file into one field, so both throw.
function parseCsvRecords(text) {
  let source = text == null ? "" : String(text);
  if (source.charCodeAt(0) === 0xfeff) source = source.slice(1);
  const length = source.length;

  const firstFeed = source.indexOf("\n");
  let firstLine = firstFeed === -1 ? source : source.slice(0, firstFeed);
  if (firstLine.charCodeAt(firstLine.length - 1) === 13) firstLine = firstLine.slice(0, -1);
  const delimiter = detectCsvDelimiter(firstLine);
  const delimCode = delimiter.charCodeAt(0);

  const records = [];
  let row = [];
  let pos = 0;
  let nextDelim = -2;
  let nextFeed = -2;
  let nextQuote = -2;
  let nextReturn = -2;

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
      row.push(source.slice(pos, fieldEnd));
      if (end === length) {
        pos = length;
        break;
      }
      pos = end + 1;
      if (end !== nextDelim) {
        records.push(row);
        row = [];
      } else if (pos === length) {
        // "a,b," at the very end: the last, empty field still belongs to the row.
        row.push("");
      }
      continue;
    }

    // Quoted field: the common shape "..." followed by a delimiter, a line break or the end.
    if (nextQuote === pos) {
      const close = source.indexOf('"', pos + 1);
      if (close === -1) throw csvParseError(source, pos, "has an unterminated quoted field: the quote opened there is never closed.");
      const after = close + 1 < length ? source.charCodeAt(close + 1) : -1;
      if (after === delimCode || after === 10 || after === -1 || (after === 13 && (close + 2 === length || source.charCodeAt(close + 2) === 10))) {
        row.push(source.slice(pos + 1, close));
        if (after === -1) {
          pos = length;
          break;
        }
        if (after === 13) {
          pos = close + 3;
          records.push(row);
          row = [];
          continue;
        }
        pos = close + 2;
        if (after === 10) {
          records.push(row);
          row = [];
        } else if (pos === length) {
          row.push("");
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
        if (close === -1) throw csvParseError(source, quoteStart, "has an unterminated quoted field: the quote opened there is never closed.");
        field += source.slice(segment, close);
        if (source.charCodeAt(close + 1) === 34) {
          field += '"';
          i = close + 2;
        } else {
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
    if (quoted) throw csvParseError(source, quoteStart, "has an unterminated quoted field: the quote opened there is never closed.");
    if (!fieldClosed) field += source.slice(segment, i);
    row.push(field);
    pos = i;
    if (rowEnded) {
      records.push(row);
      row = [];
    } else if (fieldClosed && pos === length) {
      row.push("");
    }
  }
  if (row.length > 0) records.push(row);

  let last = records.length - 1;
  while (last >= 0 && csvRowIsBlank(records[last])) last -= 1;
  let first = 0;
  while (first <= last && csvRowIsBlank(records[first])) first += 1;
  if (first > last) return { headers: [], rows: [] };

  const headers = records[first].map((cell) => cell.trim());
  let kept = 0;
  for (let r = first + 1; r <= last; r += 1) {
    const cells = records[r];
    if (!csvRowIsBlank(cells)) {
      records[kept] = cells;
      kept += 1;
    }
  }
  records.length = kept;
  return { headers, rows: records };
}
