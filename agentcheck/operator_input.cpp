// The operator's answer at the console's prompts: one blank-delimited word, read and
// thrown away.
#include <cctype>
#include <cstdio>

#include "agent/common/output.h"
#include "agentcheck/operator_input.h"

namespace {

// Blanks and line ends: the characters that end a word and are skipped before one.
bool isSeparator(int c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

bool readOperatorWord(std::FILE* in) {
  // Character by character: the word is consumed whole, whatever its length, and
  // nothing of it is kept. A read error ends the input as end of file does.
  int c = std::getc(in);
  while (c != EOF && isSeparator(c)) {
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
  printText(">>>>>>>>>|enter g to continue     ");
  flushOutput();
  readOperatorWord(stdin);
}
