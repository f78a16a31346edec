// coordinator: pairs the senders and viewers of each conference. Takes no arguments.
#include "coordinator/servicer.h"

int main() { run_coordinator(); }
