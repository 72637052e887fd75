// Small seeded generator.  The standard distributions differ between
// library implementations, so the simulator draws its numbers here to give
// the same bytes for the same seed everywhere.
#pragma once

#include <cstdint>

namespace pbxsim {

struct Random {
    uint64_t state = 0;
};

Random SeededRandom(uint64_t seed);

// Next 64 random bits (splitmix64).
uint64_t NextRandom(Random& random);

// A number from low to high, both included; low when high < low.
int RandomBetween(Random& random, int low, int high);

// True with the given chance in percent.
bool RandomPercent(Random& random, int percent);

}  // namespace pbxsim
