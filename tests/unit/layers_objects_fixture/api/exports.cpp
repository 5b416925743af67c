// The exports' side: it may use core, so this use of CallsSoFar is fine.
int exportCallCount = 0;

int CallsSoFar();

int CallsReported() { return CallsSoFar() + ++exportCallCount; }
