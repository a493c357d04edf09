// The helpers the parts of the data-aware grid unit share: glyph sizes and the edit step.
#pragma once

#include "DB.h"

namespace DbGrids2Parts {

constexpr int GlyphWidth = 18;
constexpr int GlyphHeight = 13;

inline void enterEdit(TDataSet& ds)
{
    if (ds.State() == TDataSetState::dsBrowse)
        ds.Edit();
}

} // namespace DbGrids2Parts
