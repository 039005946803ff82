// The record's plain parts: SHA-256, UTC text and the JSON form.
#include <gtest/gtest.h>

#include <string>

#include "common/check_record_json.h"
#include "journal/journal.h"
#include "common/sha256.h"
#include "journal/journal_support.h"

namespace kx71 {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 64 bytes: a whole block, then a block of padding alone.
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
  };
  // Each case is hashed twice: once whole, and once in 37-byte pieces. Because 37 does not divide
  // 64, the pieces straddle block boundaries. The piecewise state must then give the same digest
  // as the one-shot call.
  for (const Case& c : kCases) {
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
    // Fed in uneven pieces, the same digest.
    Sha256 pieces;
    // substr clamps the last piece to whatever remains. For the empty input the loop never runs,
    // so finish() hashes nothing.
    for (std::size_t at = 0; at < c.input.size(); at += 37) pieces.update(std::string_view(c.input).substr(at, 37));
    EXPECT_EQ(to_hex(pieces.finish()), c.digest) << c.input.size() << " bytes in pieces";
  }
}

TEST(UtcText, WritesFixedWidthAndReadsBack) {
  // The extra 123456 microseconds check that all six fractional digits are written and read back
  // exactly, not just whole seconds.
  const WallTime t = WallTime{std::chrono::seconds{1756284000}} + std::chrono::microseconds{123456};
  EXPECT_EQ(utc_text(t), "2025-08-27T08:40:00.123456Z");
  EXPECT_EQ(parse_utc_text(utc_text(t)), t);
  // A default WallTime is the epoch, so this pins the zero-padded fixed-width form.
  EXPECT_EQ(utc_text(WallTime{}), "1970-01-01T00:00:00.000000Z");
}

TEST(UtcText, ParsesDatesAndRejectsTheRest) {
  struct Case {
    const char* text;
    // nullopt marks text that parse_utc_text must reject. A value is the expected whole seconds of
    // the parsed time.
    std::optional<std::int64_t> seconds;  // since the epoch
  };
  const Case kCases[] = {
      {"2025-08-27", 1756252800},
      {"2025-08-27T08:40:00", 1756284000},
      {"2025-08-27T08:40:00Z", 1756284000},
      {"2024-02-29", 1709164800},
      {"2025-02-29", std::nullopt},
      {"2200-12-31", 7289568000},
      {"2263-01-01", std::nullopt},  // past the clock's range
      {"1969-12-31", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-08-27T24:00:00", std::nullopt},
      {"2025-08-27T08:40", std::nullopt},
      {"2025-08-27T08:40:00.", std::nullopt},
      {"2025-08-27T08:40:00.1234567891", std::nullopt},
      {"2025-8-27", std::nullopt},
      {"2025-08-27 08:40:00", std::nullopt},
      {"2025-08-27T08:40:00+08:00", std::nullopt},
      {"", std::nullopt},
      {"../../etc", std::nullopt},
  };
  for (const Case& c : kCases) {
    const auto t = parse_utc_text(c.text);
    // ASSERT ends the whole test on the first mismatch. This guarantees that *c.seconds below is
    // only read when the case expects a value.
    ASSERT_EQ(t.has_value(), c.seconds.has_value()) << c.text;
    if (t) {
      // Fractions are cut off by the cast to seconds, so only the date and time fields are
      // compared.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), *c.seconds) << c.text;
    }
  }
}

// A check without a box names why; `no_defects` only when the mask held
// nothing. The names are what journals already hold, so an old journal's
// `no_defects` still reads.
TEST(CheckOutcomes, WithoutBoxesSaysWhyAndNamesReadBack) {
  // Every unboxed entry gets the same 900 pixels, so only the reasons vary between cases.
  const auto unboxed = [](std::initializer_list<UnboxedReason> reasons) {
    std::vector<UnboxedDefect> list;
    for (UnboxedReason reason : reasons) list.push_back({.defect_pixels = 900, .reason = reason});
    return list;
  };
  struct Case {
    const char* name;
    std::int64_t defect_pixels;
    std::vector<UnboxedDefect> unboxed;
    CheckOutcome outcome;
  };
  using enum UnboxedReason;
  // below_threshold arises only when every unboxed entry is below_min_defect_area. One other
  // reason, or defect pixels with no entries at all, gives none_boxed. An empty mask gives
  // no_defects.
  const Case kCases[] = {
      {"empty mask", 0, {}, CheckOutcome::no_defects},
      {"all too small", 1800, unboxed({below_min_defect_area, below_min_defect_area}), CheckOutcome::below_threshold},
      {"one outside the region", 1800, unboxed({below_min_defect_area, outside_region}), CheckOutcome::none_boxed},
      {"dropped", 900, unboxed({dropped_at_selection}), CheckOutcome::none_boxed},
      {"no cover rectangle", 900, unboxed({not_covered}), CheckOutcome::none_boxed},
      {"defects, none noted", 900, {}, CheckOutcome::none_boxed},
  };
  for (const Case& c : kCases) {
    // Outcomes are compared by their names, so a failure prints readable text.
    EXPECT_EQ(to_string(outcome_without_boxes(c.defect_pixels, c.unboxed)), std::string(to_string(c.outcome))) << c.name;
  }
  // Each known name must parse and then print back unchanged.
  const char* kNames[] = {"boxes", "no_defects", "below_threshold", "none_boxed", "no_region", "read_failure", "error"};
  for (const char* name : kNames) {
    const auto outcome = check_outcome_from_string(name);
    ASSERT_TRUE(outcome) << name;
    EXPECT_STREQ(to_string(*outcome), name);
  }
  // An unknown name yields an empty result rather than throwing.
  EXPECT_FALSE(check_outcome_from_string("clean"));
}

TEST(CheckRecordJson, EveryFieldSurvivesTheRoundTrip) {
  // Each field below is moved away from the sample's value, so the equality at the end proves it
  // is carried through JSON.
  CheckRecord r = testing::sample_record();
  r.started_at += std::chrono::microseconds{7};
  r.photo_size = 4123456;
  r.photo_sha256 = std::string(64, 'a');
  r.settings.MIN_DEFECT_AREA = 6000;
  r.settings.R2_PENALTY_FACTOR = 0.25;
  r.origin = CheckOrigin::host;
  r.unboxed.push_back({.rect = {1, 2, 3, 4}, .defect_pixels = 5, .reason = UnboxedReason::dropped_at_selection});
  const nlohmann::json j = check_record_to_json(r);
  EXPECT_EQ(j["settings"]["MIN_DEFECT_AREA"], 6000);
  EXPECT_EQ(j["outcome"], "boxes");
  EXPECT_EQ(j["stages"][5]["status"], "OPTIMAL");
  // Going through dump() and parse() tests the text form, not just the in-memory json object.
  EXPECT_EQ(check_record_from_json(nlohmann::json::parse(j.dump())), r);
}

TEST(CheckRecordJson, BadMembersNameThemselves) {
  const nlohmann::json good = check_record_to_json(testing::sample_record());
  struct Case {
    const char* member;
    nlohmann::json value;
  };
  const Case kCases[] = {
      {"outcome", "exploded"},
      {"origin", "elsewhere"},
      {"started_at", "yesterday"},
      {"image_width", "wide"},
      {"boxes", 3},
  };
  // Each case copies a valid record and spoils exactly one member.
  for (const Case& c : kCases) {
    nlohmann::json bad = good;
    bad[c.member] = c.value;
    try {
      check_record_from_json(bad);
      // ADD_FAILURE records the failure but keeps looping, so every member is tried.
      ADD_FAILURE() << c.member << " was accepted";
    } catch (const std::invalid_argument& e) {
      // Only invalid_argument is caught here. Any other exception escapes and fails the test. Its
      // message must contain the member's name.
      EXPECT_NE(std::string(e.what()).find(c.member), std::string::npos) << e.what();
    }
  }
}

TEST(ImageMediaType, BySignature) {
  struct Case {
    std::vector<unsigned char> head;
    const char* type;
  };
  const Case kCases[] = {
      {{0xFF, 0xD8, 0xFF, 0xE0}, "image/jpeg"},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "image/png"},
      {{'B', 'M', 0, 0}, "image/bmp"},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, "image/webp"},
      {{'<', 'h', 't', 'm', 'l', '>'}, "application/octet-stream"},
      {{0xFF, 0xD8}, "application/octet-stream"},
  };
  // STREQ compares the text, not the pointers. The two-byte head shows that a too-short signature
  // falls back to the generic type.
  for (const Case& c : kCases) EXPECT_STREQ(image_media_type(c.head), c.type) << c.type;
}

}  // namespace
}  // namespace kx71
