// The operator's answer at the console's prompts: one blank-delimited word, read and
// thrown away.
#include <cstddef>
#include <cstdio>

#include "agent/common/output.h"
#include "agentcheck/operator_input.h"
#include "platform/standard_streams.h"

namespace {

// Blanks, line ends and every other control byte (NUL among them): the bytes that end a
// word and are skipped before one.
bool isSeparator(int c) {
  return c <= 0x20 || c == 0x7F;
}

}  // namespace

bool readOperatorWord(std::FILE* in) {
  // Character by character: the word is consumed whole, whatever its length, and
  // nothing of it is kept. A read error ends the input as end of file does, and so
  // does input that goes on without a word past the bound.
  int c = std::getc(in);
  for (size_t skipped = 0; c != EOF && isSeparator(c); ++skipped) {
    if (skipped == kOperatorSeparatorLimit) {
      return false;
    }
    c = std::getc(in);
  }
  if (c == EOF) {
    return false;
  }
  while (c != EOF && !isSeparator(c)) {
    c = std::getc(in);
  }
  return true;
}

void promptOperator() {
  printPrompt(">>>>>>>>>|enter g to continue     ");
  readOperatorWord(stdin);
  // At a terminal the echo of the operator's Enter ends the prompt's line; a file or a
  // pipe on either side gets that line end from here, so that every line of the
  // transcript starts at the start of a line.
  endPrompt(!(standardInputIsTerminal() && standardOutputIsTerminal()));
}
