// The operator's answer at the console's prompts: one blank-delimited word, read and
// thrown away.
#pragma once

#include <cstddef>
#include <cstdio>

// The most separators one read skips while it waits for a word: 1 MiB, far more than
// any operator types and read in a moment, so that input that never holds a word
// (/dev/zero) ends the prompt as the end of input does.
inline constexpr size_t kOperatorSeparatorLimit = 1 << 20;

// readOperatorWord skips separators on `in` (blanks, line ends and every other control
// byte, NUL among them), then consumes one word up to the next separator or the end of
// input, keeping none of it. Returns true when a word was read, false at end of input
// (or a read error), which it returns at once, and after kOperatorSeparatorLimit
// separators without a word.
bool readOperatorWord(std::FILE* in);

// promptOperator writes the prompt, flushes standard output and reads one word from
// standard input. Once the read is done it ends the prompt's line (endPrompt), with a
// line end of its own unless both standard input and standard output are a terminal,
// whose echo of the operator's Enter ends it.
void promptOperator();
