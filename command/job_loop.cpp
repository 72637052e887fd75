#include "command/job_loop.h"

namespace pbxdrv {

int RunCommandMode(const DriverContext&) { return 0; }

}  // namespace pbxdrv
