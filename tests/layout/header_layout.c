/* Compiled as C and C++, for 32-bit and 64-bit targets: the header's own
 * static assertions check every offset on 32-bit targets. */
#include <pbxdrv/driver.h>

int main(void) {
    DriverContext context;
    CommandJob job;
    (void)context;
    (void)job;
    return 0;
}
