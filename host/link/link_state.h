// A backend's own state behind Link::state: made on first use, freed by
// DestroyLink, so no backend news or deletes it by hand.
#pragma once

#include "host/link/link.h"

namespace pbxhost {

// The link's state as a State, made (value-initialised) the first time it
// is asked for. Every call for one link must name the same State.
template <typename State>
State& StateOf(Link& link) {
    if (link.state == nullptr) {
        link.state = new State{};
        link.freeState = [](void* state) { delete static_cast<State*>(state); };
    }
    return *static_cast<State*>(link.state);
}

// The link's state, or null while none has been made.
template <typename State>
const State* StateIfMade(const Link& link) {
    return static_cast<const State*>(link.state);
}

}  // namespace pbxhost
