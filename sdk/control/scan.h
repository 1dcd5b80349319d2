// A bounded reader of the numeric value forms that camera replies use ("%d[%d,%d]",
// "(%d,%d)(%d,%d)", "@%d@%d@%d\n"), with the matching rules of the C library's scanf for a format of
// %d conversions and literal characters:
//   %d          skips white space, then an optional sign and at least one decimal digit;
//   white space matches any amount of white space in the text, none included;
//   any other   must equal the next character of the text.
// Reading stops at the first mismatch; the result is the number of conversions made before it, so a
// literal left unmatched after the last conversion does not undo the conversions ("128[0,255" reads
// three numbers). Unlike scanf, a number outside the int32 range is not converted (scanf's result
// would be undefined): it counts as the mismatch that stops the reading.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads `text` (NUL-terminated) by `format`, storing at most `capacity` numbers into `out`; returns
// how many numbers were converted. A "%d" beyond `capacity` stops the reading.
int ScanNumbers(const char* text, const char* format, int32_t* out, int capacity);
