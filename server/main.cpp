#include "startup.h"

// The start's helper thread is made before the other static objects: a new thread takes a while
// to come up, and the main thread hands it work right after reading the configuration.
__attribute__((constructor(101))) static void start_helper_first() { qirova::start_helper_early(); }

int main() { return qirova::run(); }
