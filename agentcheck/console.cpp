/*
 * Holds the single state object that the console's steps share.
 */
#include "agentcheck/console.h"

// Static storage starts zeroed, so the request list and names begin empty.
ConsoleState gConsole;
