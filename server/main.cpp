#include "startup.h"

// The database lane's thread is made before the other static objects: a new thread takes a
// while to come up, and the lane is a start's longest path.
__attribute__((constructor(101))) static void start_lane_first() { qirova::start_database_lane_early(); }

int main() { return qirova::run(); }
