#include "startup.h"

int main() { return qirova::run(); }
