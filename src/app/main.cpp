// Tavlo Viewer has no command-line options of its own.
#include "app/run.h"

int main() { return tavlo::app::run(); }
