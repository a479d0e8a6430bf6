#include "common/log.h"

int main() {
  qirova::log::info("qirova starting");
  return 0;
}
