// The master controller's command words, for the server that acts on them
// and the operator client that must know which of them get a reply. A
// message that is none of them is a coordinate message, which is answered.
#pragma once

#include <array>
#include <string_view>

namespace kx71 {

enum class MasterCommand { do_check, go, min_defect_area, min_edge_distance };

struct MasterCommandWord {
  MasterCommand command;
  std::string_view word;
  bool whole;     // the message must equal `word`; otherwise begin with it
  bool answered;  // the server sends the master a reply to it
};

// Tried in this order; the first match decides.
inline constexpr std::array<MasterCommandWord, 4> kMasterCommands{{
    {.command = MasterCommand::do_check, .word = "doCheck", .whole = true, .answered = true},
    {.command = MasterCommand::go, .word = "go", .whole = true, .answered = false},
    {.command = MasterCommand::min_defect_area, .word = "min_defect_area", .whole = false, .answered = false},
    {.command = MasterCommand::min_edge_distance, .word = "min_edge_distance", .whole = false, .answered = false},
}};

// The command `message` is, or nullptr for a coordinate message.
constexpr const MasterCommandWord* master_command_of(std::string_view message) {
  for (const MasterCommandWord& command : kMasterCommands) {
    if (command.whole ? message == command.word : message.starts_with(command.word)) return &command;
  }
  return nullptr;
}

// True when the server replies to the master's `message`: "doCheck" and
// coordinate messages.
constexpr bool master_message_answered(std::string_view message) {
  const MasterCommandWord* command = master_command_of(message);
  return command == nullptr || command->answered;
}

}  // namespace kx71
