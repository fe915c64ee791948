#include "input/run_input.h"
