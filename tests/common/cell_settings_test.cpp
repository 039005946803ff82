// The settings table as a configuration file will read it: unique names, and
// defaults that the table's own bounds accept.
#include <set>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/cell_settings.h"

namespace kx71 {
namespace {

TEST(CellSettings, NamesAreUniqueAndEveryDefaultIsWithinItsBounds) {
  std::set<std::string> names;
  for (const SettingRow& row : setting_rows()) {
    const std::string name(row.name);
    EXPECT_TRUE(names.insert(name).second) << name << " has two rows";
    EXPECT_FALSE(row.description.empty()) << name;
    const SettingValue value = setting_default(row);
    EXPECT_EQ(std::holds_alternative<int>(value), row.whole_number()) << name;
    const double number = std::visit([](auto v) { return double(v); }, value);
    EXPECT_TRUE(within_bounds(row, number))
        << name << " defaults to " << number << ", not " << bound_text(row.bound);
    EXPECT_EQ(find_setting(row.name), &row) << name;
  }
  EXPECT_EQ(find_setting("MIN_DEFECT_AREA "), nullptr);
  EXPECT_EQ(find_setting("min_defect_area"), nullptr);
}

}  // namespace
}  // namespace kx71
