// The engine's log lines go to the system's log under DEFAULT with the engine's file and line.
#include "comm/streaming/stream_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "util/buffer.h"

namespace {

constexpr size_t kTextSize = 1024;  // longer texts are cut to 1023 characters

// The record to write to when `level` is enabled, else null.
trelk::LogMask* enabledRecord(trelk::LogMask::log_t level) {
  // The handle may be null, in which case nothing is logged.
  trelk::LogMask* record = trelk_log_handle.handle();
  return record != nullptr && record->enabled(level) ? record : nullptr;
}

void writeEntry(trelk::LogMask* record, trelk::LogMask::log_t level, const char* file, unsigned line,
                const char* format, va_list args, bool dump, const uint8_t* buffer, size_t length) {
  char text[kTextSize];
  // vsnprintf ends a cut text with a null, so a result above 1023 needs no handling. A negative
  // result leaves the contents unreliable, hence the empty string.
  const int n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) text[0] = '\0';
  trelk::Log entry(file, static_cast<int>(line), level, record);
  std::ostream& os = entry.getEntry();
  os << text;
  // A null buffer is dumped as zero bytes, whatever length came with it.
  if (dump) os << "\n" << trelk::BufPH(buffer, buffer != nullptr ? length : 0, 0);
}

}  // namespace

// Matches whole values, not bits: 3 is no case of its own and becomes TRACE, as does a negative
// level once cast to unsigned. Note that 64 and 128 cross over to USER2 and USER1.
unsigned utrelk_to_trelk_logmask(unsigned level) {
  switch (level) {
    case 1: case 2: case 4: case 8: case 16: case 32: return level;
    case 64: return trelk::LogMask::USER2;
    case 128: return trelk::LogMask::USER1;
    case 256: return trelk::LogMask::USER3;
    case 512: return trelk::LogMask::STATE;
    default: return trelk::LogMask::TRACE;
  }
}

void stream_log(int level, const char* file, unsigned line, const char* format, ...) {
  const trelk::LogMask::log_t mapped = utrelk_to_trelk_logmask(static_cast<unsigned>(level));
  trelk::LogMask* record = enabledRecord(mapped);
  // Leaving before va_start spares a disabled line its formatting and owes no va_end.
  if (record == nullptr) return;
  va_list args;
  va_start(args, format);
  writeEntry(record, mapped, file, line, format, args, false, nullptr, 0);
  va_end(args);
}

// Same path as stream_log, with the buffer's bytes written on a new line after the text.
void stream_log_buffer(int level, const char* file, unsigned line, const uint8_t* buffer,
                       size_t length, const char* format, ...) {
  const trelk::LogMask::log_t mapped = utrelk_to_trelk_logmask(static_cast<unsigned>(level));
  trelk::LogMask* record = enabledRecord(mapped);
  if (record == nullptr) return;
  va_list args;
  va_start(args, format);
  writeEntry(record, mapped, file, line, format, args, true, buffer, length);
  // va_end belongs in the function that called va_start; writeEntry has consumed args, so they
  // cannot be read again here.
  va_end(args);
}

void stream_log_fatal(const char* file, unsigned line, const char* format, ...) {
  // Takes FATAL directly, as no engine level maps to it by name. Even a fatal line is dropped when
  // the record has that level disabled.
  trelk::LogMask* record = enabledRecord(trelk::LogMask::FATAL);
  if (record == nullptr) return;
  va_list args;
  va_start(args, format);
  writeEntry(record, trelk::LogMask::FATAL, file, line, format, args, false, nullptr, 0);
  va_end(args);
}
