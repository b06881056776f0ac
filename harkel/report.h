// harkel's report of one trap: the trap line, and for the product's traps one line per
// variable binding; with --json, the trap's record.
#pragma once

#include <string>

#include "agent/common/trapintake.h"

// trapLineText returns the trap line: generic and specific numbers, the agent address
// in dotted form and the marker, " <<< PELLAMY TRAP" for the product's traps and
// " (foreign enterprise)" for others, ending in a line end. An address octet that the
// trap lacks (a shorter or missing address) is shown as '?'.
std::string trapLineText(const TrapRecord& trap);

// bindingLineText returns the line of one variable binding: the short form of its
// name (shortVariableName), " = ", and its value's rendering, ending in a line end.
std::string bindingLineText(const RFC1157VarBind& binding);

// reportTrap prints the trap line and, for the product's traps only, one line per
// binding in order, each line in one write, then flushes standard output so that the
// trap reaches a file or pipe reader at once. It keeps no pointer into `trap`.
void reportTrap(const TrapRecord& trap);

// reportTrapRecord prints the JSON record of `trap` (appendTrapJson) and a line end in
// one write to standard output, then flushes it. The record is composed in a buffer kept
// from one trap to the next, so that a trap of an ordinary size allocates nothing here.
// It keeps no pointer into `trap`.
void reportTrapRecord(const ReceivedTrap& trap, bool own);
