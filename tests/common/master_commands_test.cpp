// Which command a master's message is, and whether the server answers it:
// the server dispatches by the first and the operator client waits by the
// second, so a word matched whole or by its beginning decides both.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "common/master_commands.h"

namespace kx71 {
namespace {

TEST(MasterCommands, WholeWordsAndPrefixesDecideTheCommandAndTheReply) {
  struct Case {
    std::string_view message;
    std::optional<MasterCommand> command;  // nothing: a coordinate message
    bool answered;
  };
  const Case cases[] = {
      {"doCheck", MasterCommand::do_check, true},
      {"doCheck ", std::nullopt, true},
      {"doCheckX", std::nullopt, true},
      {"go", MasterCommand::go, false},
      {"gone", std::nullopt, true},
      {"GO", std::nullopt, true},
      {"min_defect_area,6000", MasterCommand::min_defect_area, false},
      {"min_defect_area", MasterCommand::min_defect_area, false},
      {"min_edge_distance,12", MasterCommand::min_edge_distance, false},
      {"min_edge", std::nullopt, true},
      {"2,1520,1105,a,b,c,d,e,980,640,f,g,h,i,j", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const MasterCommandWord* found = master_command_of(c.message);
    EXPECT_EQ(found ? std::optional(found->command) : std::nullopt, c.command) << '"' << c.message << '"';
    EXPECT_EQ(master_message_answered(c.message), c.answered) << '"' << c.message << '"';
  }
}

}  // namespace
}  // namespace kx71
