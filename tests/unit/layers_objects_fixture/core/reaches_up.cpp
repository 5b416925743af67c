// A state file that names a variable of the exports by hand, with no
// include to show it: only its object file gives the upward use away.
extern int exportCallCount;

int CallsSoFar() { return exportCallCount; }
