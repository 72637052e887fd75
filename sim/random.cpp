/*
 * Steps a 64-bit state and scrambles it into numbers; adding, removing or reordering draws changes
 * what later draws return for the same seed.
 */
#include "sim/random.h"

namespace pbxsim {

Random SeededRandom(uint64_t seed) {
    Random random;
    random.state = seed ^ 0x5DEECE66DULL;
    return random;
}

uint64_t NextRandom(Random& random) {
    random.state += 0x9E3779B97F4A7C15ULL;
    uint64_t mixed = random.state;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    return mixed ^ (mixed >> 31);
}

int RandomBetween(Random& random, int low, int high) {
    if (high <= low) {
        return low;
    }
    const uint64_t span = static_cast<uint64_t>(high - low) + 1;
    return low + static_cast<int>(NextRandom(random) % span);
}

// Compares a draw from 0 to 99, so 0 is never true and 100 always is.
bool RandomPercent(Random& random, int percent) { return RandomBetween(random, 0, 99) < percent; }

}  // namespace pbxsim
