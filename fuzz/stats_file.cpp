// Fuzz target: the statistics file reader. Bytes → DecodeState; a state it
// accepts must survive the writer: EncodeState gives valid UTF-8 that reads
// back to the same state, and writing that again gives the same bytes.
#include "base/text.h"
#include "driver.h"
#include "stats/persist.h"

namespace valdorn::fuzz {

void FuzzOne(std::string_view input) {
  auto state = stats::DecodeState(input);
  if (!state) {
    Require(!state.error().message.empty(), "a failure without a message");
    return;
  }
  for (const auto& [word, count] : state->WordHits) {
    Require(base::IsValidUtf8(word), "a decoded word is not valid UTF-8");
  }
  const std::string encoded = stats::EncodeState(*state);
  Require(base::IsValidUtf8(encoded), "the written file is not valid UTF-8");
  Require(encoded.ends_with("}\n"), "the written file does not end in \"}\\n\"");
  auto again = stats::DecodeState(encoded);
  Require(again.has_value(), "the written file does not read back");
  Require(*again == *state, "the written file reads back to a different state");
  Require(stats::EncodeState(*again) == encoded, "writing the state again changes the bytes");
}

}  // namespace valdorn::fuzz
