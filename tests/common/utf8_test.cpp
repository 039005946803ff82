// Strict UTF-8 decoding of identification and worker messages.
#include <gtest/gtest.h>

#include "common/utf8_text.h"

namespace kx71 {
namespace {

TEST(DecodeUtf8Strict, AcceptsValidTextAndRefusesEveryMalformedForm) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: valid
  };
  // Each error names the first offending byte and its offset. Bytes that can never start a
  // character (0x80, 0xc1, 0xf5) are "invalid start byte". A start whose following byte makes the
  // form overlong, a surrogate or above U+10FFFF is "invalid continuation byte". Input that ends
  // inside a character is "unexpected end of data".
  const Case cases[] = {
      {"ascii", "COORD", nullptr},
      {"empty", "", nullptr},
      {"chinese", "坐标已确认", nullptr},
      {"4-byte max U+10FFFF", "\xf4\x8f\xbf\xbf", nullptr},
      {"lone continuation", "\x80", "byte 0x80 in position 0: invalid start byte"},
      {"overlong 2-byte", "\xc1\xbf", "byte 0xc1 in position 0: invalid start byte"},
      {"overlong 3-byte", "\xe0\x80\xaf", "byte 0xe0 in position 0: invalid continuation byte"},
      {"surrogate", "a\xed\xa0\x80", "byte 0xed in position 1: invalid continuation byte"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "byte 0xf4 in position 0: invalid continuation byte"},
      {"truncated at end", "ab\xe4\xb8", "byte 0xe4 in position 2: unexpected end of data"},
      {"bad continuation", "\xe4\x41\x41", "byte 0xe4 in position 0: invalid continuation byte"},
      {"f5 start", "\xf5\x80\x80\x80", "byte 0xf5 in position 0: invalid start byte"},
  };
  for (const Case& c : cases) {
    if (c.error == nullptr) {
      // Valid input comes back byte for byte.
      EXPECT_EQ(decode_utf8_strict(c.bytes), c.bytes) << c.name;
      continue;
    }
    try {
      decode_utf8_strict(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DecodeError& e) {
      // The whole message is compared, so any change in its wording fails here.
      EXPECT_EQ(std::string(e.what()), std::string("'utf-8' codec can't decode ") + c.error) << c.name;
    }
  }
}

TEST(IncompleteUtf8Tail, CountsOnlyACharacterThatMoreBytesCouldComplete) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t tail;
  };
  // Only a trailing character that is valid so far counts. "\xe0\x80" gives 0 because any
  // completion would be overlong, and "\xed\xa0" gives 0 because it would be a surrogate. After a
  // whole character, only the cut one counts: "\xe4\xb8\xad\xe5" gives 1.
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "go", 0},
      {"whole 3-byte", "\xe4\xb8\xad", 0},
      {"whole 4-byte", "\xf0\x9f\x98\x80", 0},
      {"3-byte cut after 1", "go\xe4", 1},
      {"3-byte cut after 2", "go\xe4\xb8", 2},
      {"4-byte cut after 3", "\xf0\x9f\x98", 3},
      {"2-byte cut after 1", "a\xc3", 1},
      {"cut after a whole character", "\xe4\xb8\xad\xe5", 1},
      {"lone continuation", "a\x80", 0},
      {"never a start byte", "a\xc0", 0},
      {"f5 start", "\xf5", 0},
      {"overlong could never complete", "\xe0\x80", 0},
      {"surrogate could never complete", "\xed\xa0", 0},
      {"above U+10FFFF", "\xf4\x90", 0},
      {"bad continuation before the end", "\xe4\x41", 0},
      {"four continuation bytes", "\x80\x80\x80\x80", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << c.name;
  }
}

}  // namespace
}  // namespace kx71
