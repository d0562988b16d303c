// SafeText: what a peer chose to send, made fit for one line of output.
#include <gtest/gtest.h>

#include <string>

#include "zeqSafeText.h"

using namespace zeq;

namespace {

// Each row: what a peer sent, and the line that shows it.
TEST(SafeText, ControlsAndInvalidUTF8BecomeVisibleEscapes) {
  const struct {
    const char* Name;
    std::string Sent;
    std::string Shown;
  } rows[] = {
      {"plain text", "amqp:not-found queue q1", "amqp:not-found queue q1"},
      {"empty", "", ""},
      {"valid multi-byte characters pass untouched", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"ESC sequence clearing the screen", "a\x1b[2J\x1b[Hb", "a\\x1b[2J\\x1b[Hb"},
      {"ESC title sequence ended by BEL", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"BEL", "ring\x07", "ring\\x07"},
      {"CR over the start of the line", "ok\rFAKE", "ok\\x0dFAKE"},
      {"LF forging a second line", "x\n#close: fake", "x\\x0a#close: fake"},
      {"TAB and NUL", std::string("a\tb\0c", 5), "a\\x09b\\x00c"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 NEL", "a\xC2\x85z", "a\\u0085z"},
      {"C1 CSI",
       "\xC2\x9B"
       "2J",
       "\\u009b2J"},
      {"line separator", "a\xE2\x80\xA8z", "a\\u2028z"},
      {"right-to-left override", "\xE2\x80\xAEtxt.exe", "\\u202etxt.exe"},
      {"bidirectional isolate", "\xE2\x81\xA6x", "\\u2066x"},
      {"byte 0xFF", "a\xFF", "a\\xff"},
      {"stray continuation byte", "\x80", "\\x80"},
      {"overlong slash (two bytes)", "\xC0\xAF", "\\xc0\\xaf"},
      {"overlong NUL", "\xC0\x80", "\\xc0\\x80"},
      {"overlong (three bytes)", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
      {"overlong (four bytes)", "\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"sequence cut short at the end", "a\xE6\x97", "a\\xe6\\x97"},
      {"sequence cut short by ASCII", "\xE6\x97z", "\\xe6\\x97z"},
      {"a backslash stays as it is", "C:\\path", "C:\\path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    const std::string shown = SafeText(row.Sent);
    EXPECT_EQ(shown, row.Shown);
    // What it shows is safe as it stands: a second pass changes nothing.
    EXPECT_EQ(SafeText(shown), shown);
  }
}

TEST(SafeText, LongTextIsCutAtAWholeCharacterWithItsLength) {
  const std::string mebibyte(1 << 20, 'x');
  const std::string shown = SafeText(mebibyte);
  EXPECT_EQ(shown, std::string(kSafeTextLimit, 'x') + " (cut, 1048576 bytes in all)");

  // Never in the middle of a character or of an escape.
  const std::string e = "\xC3\xA9";
  EXPECT_EQ(SafeText(std::string(1023, 'a') + e + "b"), std::string(1023, 'a') + " (cut, 1026 bytes in all)");
  EXPECT_EQ(SafeText(std::string(1022, 'a') + "\x1b" + "b"),
            std::string(1022, 'a') + " (cut, 1024 bytes in all)");
  // Escapes count as what they show: 300 ESC bytes are more than 1 KiB of line.
  const std::string escapes = SafeText(std::string(300, '\x1b'));
  EXPECT_EQ(escapes.rfind(" (cut, 300 bytes in all)"), escapes.size() - 24);
  EXPECT_LE(escapes.size(), kSafeTextLimit + 24);

  EXPECT_EQ(SafeText(std::string(kSafeTextLimit, 'y')), std::string(kSafeTextLimit, 'y'));
  EXPECT_EQ(SafeText("abcdef", 3), "abc (cut, 6 bytes in all)");
  EXPECT_EQ(SafeText(mebibyte, kSafeTextUnlimited).size(), mebibyte.size());
}

}  // namespace
