// The operator's answer at the console's prompts: one blank-delimited word, read and
// thrown away.
#pragma once

#include <cstdio>

// readOperatorWord skips blanks and line ends on `in`, then consumes one word up to the
// next blank, line end or end of input, keeping none of it. Returns true when a word was
// read, false at end of input (or a read error), which it returns at once.
bool readOperatorWord(std::FILE* in);

// promptOperator writes the prompt, flushes standard output and reads one word from
// standard input.
void promptOperator();
