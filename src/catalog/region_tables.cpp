/*
 * Unpacks gzip data into text and splits CSV text into records, as two independent steps.
 * Inflation runs through a fixed buffer on the stack into a growing string, with the limit checked
 * before each append. The CSV reader walks the text once with a single position and hands over
 * each record as soon as its line ends, so records before a malformed one have already reached the
 * callback when the error is returned.
 */
#include "catalog/region_tables.h"

#include <zlib.h>

namespace talvex::catalog {

talvex::Result<std::string> gunzip(std::string_view data, std::size_t maxBytes) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer; a bare zlib or deflate
  // stream is refused.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("zlib: inflateInit2");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[64 * 1024];
  Status status = ok();
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof buf - zs.avail_out;
    // Tested before the append, so `out` never grows past `maxBytes`; content of exactly that size
    // is accepted.
    if (out.size() + produced > maxBytes) {
      status = fail("распакованные данные превышают предел");
      break;
    }
    out.append(buf, produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) {
        status = fail("zlib: inflateReset");
        break;
      }
      continue;
    }
    // Z_OK with no input left only means another turn, as zlib may still hold output that did not
    // fit the buffer. A call that makes no progress with the input used up means the stream was
    // cut short; empty input ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      status = fail("сжатые данные обрываются");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = fail(std::string("zlib: ") + (zs.msg != nullptr ? zs.msg : "ошибка распаковки"));
      break;
    }
  }
  // Failures inside the loop break out instead of returning, so that the inflate state is released
  // here on each of those paths.
  inflateEnd(&zs);
  if (!status) return fail(status.error());
  return out;
}

Status readCSV(std::string_view text, char separator,
               const std::function<Status(std::vector<std::string>& fields)>& row) {
  const auto broken = [] { return fail("справочник регионов не прочитан полностью"); };
  // One vector serves all records and is cleared before each, so a callback may move strings out
  // of it but must not keep references to them.
  std::vector<std::string> fields;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    // A blank line (LF or CR LF alone) is no record.
    if (text[pos] == '\n') {
      ++pos;
      continue;
    }
    if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
      pos += 2;
      continue;
    }
    fields.clear();
    bool endOfRecord = false;
    while (!endOfRecord) {
      std::string field;
      if (pos < n && text[pos] == '"') {
        ++pos;
        for (;;) {
          if (pos >= n) return broken();  // the quoted field never closes
          char c = text[pos];
          if (c == '"') {
            if (pos + 1 < n && text[pos + 1] == '"') {
              field.push_back('"');
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          if (c == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
            ++pos;  // CR LF inside quotes reads as LF
            continue;
          }
          field.push_back(c);
          ++pos;
        }
        // After the closing quote: a separator, the end of the line or the end of the text.
        if (pos >= n) {
          endOfRecord = true;
        } else if (text[pos] == separator) {
          ++pos;
        } else if (text[pos] == '\n') {
          ++pos;
          endOfRecord = true;
        } else if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
          pos += 2;
          endOfRecord = true;
        } else {
          return broken();
        }
      } else {
        std::size_t start = pos;
        while (pos < n && text[pos] != separator && text[pos] != '\n') {
          if (text[pos] == '"') return broken();
          ++pos;
        }
        field.assign(text.substr(start, pos - start));
        if (pos >= n) {
          endOfRecord = true;
        } else if (text[pos] == separator) {
          ++pos;
          // A separator right at the end of the text leaves one more (empty) field.
          if (pos >= n) {
            fields.push_back(std::move(field));
            field.clear();
            endOfRecord = true;
          }
        } else {
          ++pos;  // the line feed
          endOfRecord = true;
        }
        // The scan above stops at the line feed, so a CR LF ending leaves its CR in the field:
        // "b\r\n" is read as "b\r" and trimmed to "b". A lone CR at the very end of the text is
        // dropped as well.
        if (endOfRecord && !field.empty() && field.back() == '\r' &&
            (pos >= n || text[pos - 1] == '\n')) {
          field.pop_back();
        }
      }
      fields.push_back(std::move(field));
    }
    if (auto st = row(fields); !st) return st;
  }
  return ok();
}

}  // namespace talvex::catalog
