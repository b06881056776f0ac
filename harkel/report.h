// harkel's report of one trap: the trap line, and for the product's traps one line per
// variable binding; with --json, the trap's record.
#pragma once

#include <string>

#include "agent/common/trapintake.h"

// appendTrapLine appends the trap line: generic and specific numbers, the agent
// address in dotted form and the marker, " <<< PELLAMY TRAP" for the product's traps
// and " (foreign enterprise)" for others, ending in a line end. An address octet that
// the trap lacks (a shorter or missing address) is shown as '?'.
void appendTrapLine(std::string& out, const TrapRecord& trap);

// appendBindingLine appends the line of one variable binding: the short form of its
// name (appendShortVariableName), " = ", and its value's rendering, ending in a line
// end.
void appendBindingLine(std::string& out, const RFC1157VarBind& binding);

// trapLineText and bindingLineText return what the two above append.
std::string trapLineText(const TrapRecord& trap);
std::string bindingLineText(const RFC1157VarBind& binding);

// reportTrap prints the trap line and, for the product's traps only, one line per
// binding in order: in one text, or, when that is longer than kOutputBufferLimit, in
// texts of whole lines that each fit the output buffer. The lines are composed in a
// buffer that the next report uses again, so once it has grown to a report's size a
// report allocates nothing. It does not flush: drainTraps hands the output on once no
// trap waits behind this one. It keeps no pointer into `trap`.
void reportTrap(const TrapRecord& trap);

// reportTrapRecord prints the JSON record of `trap` (appendTrapJson) and a line end as
// one text to standard output (printRecord); drainReceivedTraps hands it on once no trap
// waits behind it. The record is composed in a buffer kept from one trap to the next,
// so that a trap of an ordinary size allocates nothing here. It keeps no pointer into
// `trap`.
void reportTrapRecord(const ReceivedTrap& trap, bool own);
