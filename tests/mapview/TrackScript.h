// Scripted pointer input for the map view tests: the view polls it instead of the mouse while a
// button is held, so drags run without an event loop or a real pointer.
#pragma once
#include "LayeredContainers.h"

#include <vector>

namespace tracktest {

// One cursor position per poll while the button is down, then the release; Escape is reported
// with the move numbered escapeAt.
struct Script {
    std::vector<TPoint> moves;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    int escapeAt = -1;
    size_t next = 0;
    TLayeredContainer::TTrackInput input()
    {
        return [this](TPoint& Cursor, Qt::KeyboardModifiers& Mods, bool& Escape) {
            if (next >= moves.size())
                return false;
            Escape = int(next) == escapeAt;
            Cursor = moves[next++];
            Mods = modifiers;
            return true;
        };
    }
};

} // namespace tracktest
