// What the figure tests share: an owner that keeps an undo list and records the change flags
// its figures report.
#pragma once
#include "Figures.h"

#include <vector>

class FigureTestOwner : public TUnknownObject, public IFigureEvents {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    TUndoList* GetUndoList() override { return &undo; }
    void Changed(TFigure*, uint16_t flags) override { reports.push_back(flags); }
    void* GetFigureSet() override { return nullptr; }
    TUndoList undo;
    std::vector<uint16_t> reports;
};
