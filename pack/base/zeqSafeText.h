// Text that the other side of a connection chose (an open's properties, a
// container-id, a close's description, a link's name, a received frame as a
// trace line...) made fit to be shown on one line of any output: a terminal,
// a log file, the window's log pane or status line.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace zeq {

// The most bytes of a peer's text that one shown line carries.
constexpr std::size_t kSafeTextLimit = 1024;
constexpr std::size_t kSafeTextUnlimited = std::numeric_limits<std::size_t>::max();

// aText with everything that could act on a terminal or break the line
// replaced by a visible escape, cut after at most aLimit bytes:
// - C0 controls (NUL to US: BEL, BS, TAB, LF, CR, ESC ...) and DEL as "\x1b";
// - C1 controls (U+0080 to U+009F), the line and paragraph separators
//   (U+2028, U+2029) and the bidirectional embeddings, overrides and
//   isolates (U+202A to U+202E, U+2066 to U+2069) as "\u0085";
// - every byte that is not part of well-formed UTF-8 (a stray continuation
//   byte, a sequence cut short, an overlong form, a surrogate, a value above
//   U+10FFFF, 0xC0, 0xC1, 0xF5 to 0xFF) as "\xff".
// Everything else, valid multi-byte characters included, passes as it is; a
// backslash is not escaped itself, so the result reads as written but does
// not tell an escape from the same characters sent as text. Applied to its
// own result it changes nothing but the cut.
// When the escaped text would run past aLimit bytes it ends after the last
// whole character or escape that fits, followed by " (cut, N bytes in all)"
// with N the length of aText. aLimit kSafeTextUnlimited never cuts.
std::string SafeText(std::string_view aText, std::size_t aLimit = kSafeTextLimit);

}  // namespace zeq
