// JSON form of a CheckRecord: how the journal stores a record and how the
// operator view's API sends it. Field names are the record's member names;
// enums are their lower-case names (check_record.h); times are UTC text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/check_record.h"

namespace kx71 {

// "2025-08-27T08:58:32.123456Z": UTC, microseconds, fixed width, so that
// texts sort as their times do.
std::string utc_text(WallTime time);

// Reads "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM:SS" with an optional
// fraction of up to nine digits and an optional "Z" (always UTC), years 1970
// to 2200. nullopt for anything else, an impossible date included.
std::optional<WallTime> parse_utc_text(std::string_view text);

nlohmann::json check_record_to_json(const CheckRecord& record);

// The inverse of check_record_to_json. Missing members keep their defaults
// (records written by an older build still read); a member of the wrong type
// or an unknown enum name throws std::invalid_argument naming the member.
CheckRecord check_record_from_json(const nlohmann::json& json);

}  // namespace kx71
