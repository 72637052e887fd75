// The same checks compiled as C++.
#include "tests/layout/header_layout.c"
